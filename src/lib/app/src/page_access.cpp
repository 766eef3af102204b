/*
 * Decides which local port the page request guard may let through, and whether that port's
 * listener has changed since. A grant needs a key, a loopback address that parses and at least one
 * current listener, whose owners are kept for later comparison.
 */
#include "cv/app/page_access.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "cv/service/listeners.hpp"

namespace cv::app {
namespace {

// The port of "http://127.0.0.1:P", the only form the shell hands out.
std::uint16_t port_of(std::string_view http) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (http.substr(0, kPrefix.size()) != kPrefix) return 0;
  std::string_view rest = http.substr(kPrefix.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size() || value == 0 || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

GuardAccess guard_access(const NodeAccess& node,
                         const std::function<std::vector<std::uint32_t>(std::uint16_t)>& owners) {
  GuardAccess out;
  if (node.admin_key.empty() && node.tenant_key.empty()) return out;
  const std::uint16_t port = port_of(node.http);
  if (port == 0) return out;
  out.owners = owners(port);
  // With no listener on the port, port stays 0 and the guard lets nothing through.
  if (!out.owners.empty()) out.port = port;
  return out;
}

GuardAccess guard_access(const NodeAccess& node) { return guard_access(node, cv::service::listener_owners); }

bool listener_left(const GuardAccess& held, const std::optional<std::vector<std::uint32_t>>& now) {
  if (held.port == 0 || !now) return false;
  const auto trusted = [&](std::uint32_t uid) {
    return std::find(held.owners.begin(), held.owners.end(), uid) != held.owners.end();
  };
  return now->empty() || !std::all_of(now->begin(), now->end(), trusted);
}

}  // namespace cv::app
