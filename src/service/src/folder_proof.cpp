#include "folder_proof.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "cv/core/fs.hpp"
#include "cv/core/quote.hpp"
#include "cv/service/probe.hpp"
#include "unit_processes.hpp"
#include "text_util.hpp"

namespace cv::service::detail {

namespace {

constexpr std::string_view kDataDir = "--data-dir";

fs::path proc_of(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

int open_beneath(int dir, const std::string& path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

bool same_inode(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The folder `path` as process `pid` sees it: inside its root, a relative one
// against its working folder. Where it shares our root and mounts, a relative
// path resolves as ours does; elsewhere it must stay below the working folder.
cv::UniqueFd open_as_seen_by(pid_t pid, const std::string& path) {
  const fs::path proc = proc_of(pid);
  if (!path.empty() && path.front() == '/') {
    cv::UniqueFd root(::open((proc / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return {};
    return cv::UniqueFd(open_beneath(root.get(), path, RESOLVE_IN_ROOT));
  }
  cv::UniqueFd cwd(::open((proc / "cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cwd.valid()) return {};
  if (same_inode(proc / "root", "/proc/self/root") && same_inode(proc / "ns" / "mnt", "/proc/self/ns/mnt"))
    return cv::UniqueFd(::openat(cwd.get(), path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return cv::UniqueFd(open_beneath(cwd.get(), path, RESOLVE_BENEATH));
}

fs::path shown_path(int fd, const std::string& fallback) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path(fallback) : p;
}

std::string unescape_mount_field(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size()) {
      auto n = parse_u64(f.substr(i + 1, 3), 8);
      if (n && *n < 256) {
        out.push_back(static_cast<char>(*n));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

// A mount of /proc/<x>/mountinfo: id, device, root within the device, mount point.
struct MountLine {
  std::uint64_t id = 0;
  std::string dev, root, point;
};

std::vector<MountLine> mounts_of(const fs::path& mountinfo) {
  std::vector<MountLine> out;
  auto text = cv::read_file(mountinfo);
  if (!text) return out;
  for (auto line : split_lines(*text)) {
    auto f = split_ws(line);
    if (f.size() < 5) continue;
    auto id = parse_u64(f[0]);
    if (id) out.push_back({*id, std::string(f[2]), unescape_mount_field(f[3]), unescape_mount_field(f[4])});
  }
  return out;
}

// `path` below `base` as the rest after it ("" for base itself), or none.
std::optional<std::string> below(const std::string& path, const std::string& base) {
  if (base == "/") return path == "/" ? std::string() : std::optional<std::string>(path);
  if (path == base) return std::string();
  if (starts_with(path, base + "/")) return path.substr(base.size());
  return std::nullopt;
}

// The folder at `fd` as our own mounts reach it. A server in its own mount
// namespace sees it at its own path (a bind mount's target); the user knows
// it by the host folder behind that: the same device and place within it,
// reached through one of our mounts. Only a path that leads to the very same
// folder counts.
std::optional<fs::path> host_path(int fd, pid_t pid, const fs::path& seen) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
  std::optional<MountLine> theirs;
  for (auto& m : mounts_of(proc_of(pid) / "mountinfo"))
    if (m.id == sx.stx_mnt_id) theirs = m;
  if (!theirs) return std::nullopt;
  auto inside = below(seen.native(), theirs->point);
  if (!inside) return std::nullopt;
  const std::string on_device = (theirs->root == "/" ? std::string() : theirs->root) + *inside;
  for (auto& ours : mounts_of("/proc/self/mountinfo")) {
    if (ours.dev != theirs->dev) continue;
    auto rest = below(on_device.empty() ? "/" : on_device, ours.root);
    if (!rest) continue;
    fs::path candidate = ours.point == "/" ? fs::path(rest->empty() ? "/" : *rest) : fs::path(ours.point + *rest);
    cv::UniqueFd c(::open(candidate.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (c.valid() && same_folder(c.get(), fd)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

DataDirArg one_data_dir(const std::vector<std::string>& argv) {
  std::vector<std::string> values;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == kDataDir) values.push_back(i + 1 < argv.size() ? argv[++i] : "");
    else if (starts_with(a, std::string(kDataDir) + "=")) values.push_back(a.substr(kDataDir.size() + 1));
  }
  if (values.empty()) return {std::nullopt, "the server was started without --data-dir"};
  if (values.size() > 1) return {std::nullopt, "the server was given --data-dir " + std::to_string(values.size()) + " times"};
  if (values[0].empty()) return {std::nullopt, "the server was given an empty --data-dir"};
  return {values[0], ""};
}

std::vector<pid_t> process_group_pids(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = parse_u32(it->path().filename().native());
    if (!pid || *pid == 0) continue;
    auto stat = cv::read_file(it->path() / "stat");
    if (!stat) continue;
    // After the command's closing parenthesis: state, ppid, pgrp.
    auto paren = stat->rfind(')');
    if (paren == std::string::npos) continue;
    auto f = split_ws(std::string_view(*stat).substr(paren + 1));
    if (f.size() > 2 && parse_u32(f[2]) == static_cast<std::uint32_t>(pgid)) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

bool same_folder(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FolderProof prove_folder(const std::vector<pid_t>& candidates, std::uint16_t port, bool system_unit,
                         const std::optional<fs::path>& given) {
  const std::string at = "127.0.0.1:" + std::to_string(port);
  std::set<std::uint64_t> on_port;
  for (const auto& [inode, p] : listening_sockets())
    if (p == port) on_port.insert(inode);
  if (on_port.empty()) return {std::nullopt, "nothing listens on " + at, true};
  // The one process holding every listener there: a helper beside it on the
  // port, or a listener outside the group, leaves the folder unproved.
  std::set<pid_t> holders;
  std::set<std::uint64_t> held;
  for (pid_t pid : candidates)
    for (auto inode : socket_inodes(pid))
      if (on_port.count(inode)) holders.insert(pid), held.insert(inode);
  if (holders.empty()) return {std::nullopt, "the listener on " + at + " is not the server's", true};
  if (holders.size() > 1 || held != on_port) return {std::nullopt, "more than one process listens on " + at};
  const pid_t pid = *holders.begin();
  std::string path;
  if (given) {
    path = given->native();
  } else {
    DataDirArg arg = one_data_dir(cmdline_of(pid));
    if (!arg.value) return {std::nullopt, arg.why, false};
    path = *arg.value;
  }
  cv::UniqueFd dir = open_as_seen_by(pid, path);
  if (!dir.valid()) return {std::nullopt, "the server's folder " + cv::quoted(path) + " cannot be opened: " + cv::os_error(errno)};
  auto file = read_admin_file_at(dir.get());
  if (!file || !file->key) return {std::nullopt, "the server's folder " + cv::quoted(path) + " holds no admin key"};
  if (!accepts_key(port, system_unit, *file))
    return {std::nullopt, "the server on " + at + " does not accept the key of " + cv::quoted(path)};
  ProvedFolder out{std::move(dir), {}, path};
  out.shown = shown_path(out.dir.get(), path);
  if (auto host = host_path(out.dir.get(), pid, out.shown)) out.shown = *host;
  return {std::move(out), ""};
}

}  // namespace cv::service::detail
