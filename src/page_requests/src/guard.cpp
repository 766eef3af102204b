/*
 * Decides whether a page's request may leave. loopback_port sorts the URI first: a scheme with no
 * network port gives none, and the request passes. A URI that cannot be parsed or has no host
 * gives port 0, which is refused. A loopback host gives its explicit or default port. may_leave
 * then admits only the current access port, and only while every listener reading now finds on it
 * is a trusted uid.
 */
#include "cv/page_requests/guard.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace cv::page_requests {
namespace {

// ASCII-only, so the locale cannot change how a host name compares.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool loopback_v4(const in_addr& a) {
  const std::uint32_t host = ntohl(a.s_addr);
  return (host >> 24) == 127 || host == 0;
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

}  // namespace

bool loopback_host(std::string_view host) {
  std::string h = lower(host);
  // "[::1]" becomes "::1", since inet_pton rejects the brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // A size above 10 keeps a bare ".localhost" from matching.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  in_addr v4{};
  // inet_aton takes the old forms too ("127.1", "2130706433", "0x7f.0.0.1").
  if (::inet_aton(h.c_str(), &v4) != 0) return loopback_v4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The last four bytes of ::ffff:a.b.c.d hold the IPv4 address in network order, as s_addr
    // expects.
    std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
    return loopback_v4(v4);
  }
  return false;
}

std::optional<std::uint16_t> loopback_port(std::string_view uri) {
  const std::string text(uri);
  const char* peeked = g_uri_peek_scheme(text.c_str());  // interned, lower case
  // Only the network goes anywhere: the pages' own scheme, data: and blob: stay in the process.
  const std::uint16_t by_scheme = default_port(peeked ? peeked : "");
  if (by_scheme == 0) return std::nullopt;
  std::unique_ptr<GUri, UriFree> parsed{g_uri_parse(text.c_str(), G_URI_FLAGS_NON_DNS, nullptr)};
  if (!parsed) return std::uint16_t{0};
  const char* host = g_uri_get_host(parsed.get());
  if (!host || !*host) return std::uint16_t{0};
  if (!loopback_host(host)) return std::nullopt;
  const int port = g_uri_get_port(parsed.get());
  if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
  return port == -1 ? by_scheme : std::uint16_t{0};
}

bool may_leave(std::string_view uri, const PageAccess& access, const OwnersNow& owners_now) {
  const auto port = loopback_port(uri);
  if (!port) return true;
  if (*port == 0 || *port != access.port || access.owners.empty()) return false;
  // Asked at the moment of sending: whoever holds the port now, not who held it when the shell
  // handed it out.
  const auto owners = owners_now(*port);
  if (!owners || owners->empty()) return false;
  // One untrusted listener on the port is enough to refuse.
  return std::all_of(owners->begin(), owners->end(), [&](std::uint32_t uid) {
    return std::find(access.owners.begin(), access.owners.end(), uid) != access.owners.end();
  });
}

}  // namespace cv::page_requests
