// The processes of a running unit: its control group, their sockets and
// arguments, and the listener among them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cv::service::detail {

// Listening TCP sockets of this network namespace: socket inode -> port.
std::map<std::uint64_t, std::uint16_t> listening_sockets();
// The processes of a control group (a path below /sys/fs/cgroup as systemd's
// ControlGroup gives it) and its subgroups; none for a path that is not one.
std::vector<pid_t> control_group_pids(const std::string& control_group);
// The socket inodes among a process's open descriptors.
std::set<std::uint64_t> socket_inodes(pid_t pid);
// /proc/<pid>/cmdline as words; empty when it cannot be read.
std::vector<std::string> cmdline_of(pid_t pid);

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
