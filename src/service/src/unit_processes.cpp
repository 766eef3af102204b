/*
 * Finds the process of a running unit that serves TCP by joining three views of /proc and the
 * cgroup tree. listening_sockets maps each listening socket inode in the kernel's TCP tables to
 * its port. control_group_pids gathers the pids of the unit's group and its subgroups, and
 * socket_inodes lists the socket inodes one pid holds open. server_process ties them together: a
 * pid holding an inode found in the map is a listener, and its cmdline and cwd are read to
 * describe it.
 */
#include "unit_processes.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "cv/core/fs.hpp"
#include "text_util.hpp"

namespace cv::service::detail {

namespace fs = std::filesystem;

// Listening sockets of this network namespace: socket inode -> port.
std::map<std::uint64_t, std::uint16_t> listening_sockets() {
  std::map<std::uint64_t, std::uint16_t> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = cv::read_file(table);
    if (!text) continue;
    // The first line of each table is its column header, not a socket.
    bool header = true;
    for (auto line : split_lines(*text)) {
      if (header) {
        header = false;
        continue;
      }
      auto f = split_ws(line);
      // A row needs ten fields: f[1] is the local address as hex ADDR:PORT, f[3] the state, f[9]
      // the socket inode; only rows in state 0A, the listening ones, are kept.
      if (f.size() < 10 || f[3] != "0A") continue;
      auto colon = f[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      // The port is hex after the last colon, e.g. 0100007F:1F90 gives 0x1F90 = 8080; values above
      // 0xFFFF are dropped below.
      auto port = parse_u64(f[1].substr(colon + 1), 16);
      auto inode = parse_u64(f[9]);
      if (port && inode && *port <= 0xFFFF) out[*inode] = static_cast<std::uint16_t>(*port);
    }
  }
  return out;
}

namespace {

std::vector<pid_t> group_pids(const fs::path& group) {
  std::vector<pid_t> out;
  std::error_code ec;
  auto read = [&out](const fs::path& procs) {
    auto text = cv::read_file(procs);
    if (!text) return;
    for (auto line : split_lines(*text))
      if (auto pid = parse_u32(trim(line)); pid && *pid > 0) out.push_back(static_cast<pid_t>(*pid));
  };
  read(group / "cgroup.procs");
  // Errors are taken as codes, so an unreadable subgroup ends the walk but keeps the pids already
  // read; only directories at depth 0 to 7 are read.
  for (fs::recursive_directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec))
    if (it.depth() < 8 && it->is_directory(ec)) read(it->path() / "cgroup.procs");
  return out;
}

}  // namespace

std::vector<pid_t> control_group_pids(const std::string& control_group) {
  // Every process in the unit's group is the unit's: the manager put it there.
  if (control_group.empty() || control_group.front() != '/' || control_group.find("..") != std::string::npos)
    return {};
  // The leading '/' is dropped so that operator/ appends to /sys/fs/cgroup instead of replacing it
  // with an absolute path.
  return group_pids(fs::path("/sys/fs/cgroup") / control_group.substr(1));
}

std::set<std::uint64_t> socket_inodes(pid_t pid) {
  std::set<std::uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    // A socket descriptor links to "socket:[INODE]"; the 8-character prefix and the closing
    // bracket are cut, e.g. socket:[12345] gives 12345.
    if (lec || !starts_with(target, "socket:[")) continue;
    if (auto inode = parse_u64(std::string_view(target).substr(8, target.size() - 9))) out.insert(*inode);
  }
  return out;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  std::vector<std::string> argv;
  auto cmdline = cv::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return argv;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    // Words are NUL-separated; a trailing NUL leaves rest empty and ends the loop, so no empty
    // last word is added, while text without one ends through npos.
    size_t nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return argv;
}

std::optional<UnitServer> server_process(const std::string& control_group, std::uint16_t port) {
  const auto sockets = listening_sockets();
  std::optional<UnitServer> found;
  for (pid_t pid : control_group_pids(control_group)) {
    std::optional<std::uint16_t> listens;
    for (auto inode : socket_inodes(pid))
      if (auto s = sockets.find(inode); s != sockets.end() && (!listens || s->second == port)) listens = s->second;
    if (!listens) continue;
    UnitServer server;
    server.pid = pid;
    server.argv = cmdline_of(pid);
    // A pid whose cmdline is empty or unreadable is not reported.
    if (server.argv.empty()) continue;
    std::error_code cec;
    server.cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", cec).string();
    if (cec) server.cwd.clear();
    found = std::move(server);
    // A listener on `port` ends the search; otherwise the last listener seen is kept.
    if (*listens == port) break;
  }
  return found;
}

}  // namespace cv::service::detail
