// The running unit's server process, found as the listener in the unit's
// control group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::service::detail {

struct UnitServer {
  pid_t pid = 0;
  std::vector<std::string> argv;  // /proc/<pid>/cmdline
  std::string cwd;                // /proc/<pid>/cwd; "" when it cannot be read
};

// The process in `control_group` (a path below /sys/fs/cgroup, as systemd's
// ControlGroup gives it) that listens on TCP; the one on `port` first. None
// when the group is empty or holds no listener we can see.
std::optional<UnitServer> server_process(const std::string& control_group, std::uint16_t port);

}  // namespace cv::service::detail
