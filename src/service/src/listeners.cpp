#include "cv/service/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "text_util.hpp"

// Built into the page request guard too, which a web process loads: this file
// needs nothing of the program but the text helpers.
namespace cv::service {

using namespace detail;

namespace {

std::optional<std::string> read_proc(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // A read error makes the whole table unknown rather than cut short.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

namespace probe_detail {

// Row 0 is the header. In each row, field 1 is the local address:port in hex, field 3 is the state
// (0A, the kernel's listen state) and field 7 is the uid.
std::vector<std::uint32_t> listener_uids(std::string_view text, std::uint16_t port, bool v6) {
  std::vector<std::uint32_t> uids;
  auto lines = split_lines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = split_ws(lines[i]);
    if (f.size() < 8 || f[3] != "0A") continue;
    auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // The port is hex, e.g. "1F90" is 8080.
    auto p = parse_u64(f[1].substr(colon + 1), 16);
    if (!p || *p != port) continue;
    std::string_view addr = f[1].substr(0, colon);
    bool reaches = false;
    if (!v6) {
      auto a = parse_u64(addr, 16);
      // An IPv4 address must be exactly 8 hex digits.
      if (!a || addr.size() != 8) continue;
      // The kernel prints the address word in host byte order.
      std::uint32_t word = static_cast<std::uint32_t>(*a);
      in_addr in{};
      // Copying the host-order word back into memory restores the network-order bytes, so it
      // compares directly with htonl of loopback and any.
      std::memcpy(&in.s_addr, &word, 4);
      reaches = in.s_addr == htonl(INADDR_LOOPBACK) || in.s_addr == htonl(INADDR_ANY);
    } else {
      if (addr.size() != 32) continue;
      in6_addr in6{};
      bool bad = false;
      // Four 32-bit words, each printed in host order like the IPv4 word, are copied in sequence
      // to rebuild the 16 bytes.
      for (int w = 0; w < 4; ++w) {
        auto part = parse_u64(addr.substr(static_cast<size_t>(w) * 8, 8), 16);
        if (!part) {
          bad = true;
          break;
        }
        std::uint32_t word = static_cast<std::uint32_t>(*part);
        std::memcpy(reinterpret_cast<unsigned char*>(&in6) + w * 4, &word, 4);
      }
      if (bad) continue;
      static const unsigned char mapped_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
      static const unsigned char mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
      reaches = IN6_IS_ADDR_UNSPECIFIED(&in6) || std::memcmp(&in6, mapped_loop, 16) == 0 ||
                std::memcmp(&in6, mapped_any, 16) == 0;
    }
    if (!reaches) continue;
    // A row whose uid does not parse adds nothing.
    if (auto uid = parse_u32(f[7])) uids.push_back(*uid);
  }
  return uids;
}

}  // namespace probe_detail

std::optional<std::vector<std::uint32_t>> read_listener_owners(std::uint16_t port) {
  auto v4 = read_proc("/proc/net/tcp");
  if (!v4) return std::nullopt;
  std::vector<std::uint32_t> uids = probe_detail::listener_uids(*v4, port, false);
  if (auto v6 = read_proc("/proc/net/tcp6")) {
    auto u = probe_detail::listener_uids(*v6, port, true);
    uids.insert(uids.end(), u.begin(), u.end());
  }
  return uids;
}

std::vector<std::uint32_t> listener_owners(std::uint16_t port) {
  return read_listener_owners(port).value_or(std::vector<std::uint32_t>{});
}

bool proc_net_readable() { return read_proc("/proc/net/tcp").has_value(); }

}  // namespace cv::service
