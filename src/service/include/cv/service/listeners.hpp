// Who listens on a local port, from the kernel's socket tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cv::service {

// The uids of the listeners that a connection to 127.0.0.1:port can reach.
std::vector<std::uint32_t> listener_owners(std::uint16_t port);

// The same, or none when /proc/net/tcp cannot be read at all.
std::optional<std::vector<std::uint32_t>> read_listener_owners(std::uint16_t port);

// Whether this process can read /proc/net/tcp at all (a sandbox may hide it).
bool proc_net_readable();

namespace probe_detail {
// The uids of LISTEN sockets on `port` that a connection to 127.0.0.1 can
// reach, from the text of /proc/net/tcp (v6 = false) or /proc/net/tcp6.
std::vector<std::uint32_t> listener_uids(std::string_view proc_text, std::uint16_t port, bool v6);
}  // namespace probe_detail

}  // namespace cv::service
