// The reset's wipe: what it refuses, and the removal itself, done only
// through descriptors of the folder it was given.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "cv/core/quote.hpp"
#include "cv/core/unique_fd.hpp"
#include "cv/service/reset.hpp"
#include "cv/state/paths.hpp"
#include "files.hpp"

namespace cv::service {

using namespace detail;

namespace {

std::string q(const fs::path& p) { return cv::quoted(p.native()); }

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path base = p.empty() ? fs::current_path(ec) : p;
  fs::path c = fs::weakly_canonical(base, ec);
  if (ec) c = fs::absolute(base, ec).lexically_normal();
  return c;
}

// Where an entry lies: its device and the mount it belongs to. A bind mount
// of the same device differs by its mount id.
struct Place {
  dev_t dev = 0;
  std::uint64_t mount = 0;
  mode_t mode = 0;
  ino_t ino = 0;
};

// `name` under `dir`, its link not followed; "" for `dir` itself. 0 or the errno.
int place_of(int dir, const char* name, Place& out) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return errno;
  // Without a mount id no bind mount could be told apart: nothing is entered then.
  if (!(sx.stx_mask & STATX_MNT_ID)) return ENOTSUP;
  out = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_mnt_id, sx.stx_mode, sx.stx_ino};
  return 0;
}

// The names in the folder behind `dir`, read through a descriptor of its own.
int names_in(int dir, std::vector<std::string>& out) {
  cv::UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return errno;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own.get()), &::closedir);
  if (!stream) return errno;
  own.release();
  errno = 0;
  while (const dirent* e = ::readdir(stream.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
    errno = 0;
  }
  return errno;
}

struct Walk {
  Place top;
  WipeOutcome& out;
};

// Removes `name` of the folder `dir` and, for a folder, what it holds, never
// leaving the top folder's mount: a mount point, or anything on another
// mount, is left and noted. `shown` names it for the texts. 0 or the errno.
int remove_entry(int dir, const std::string& name, const fs::path& shown, const Walk& w) {
  Place p;
  if (int e = place_of(dir, name.c_str(), p)) return e == ENOENT ? 0 : e;
  if (p.dev != w.top.dev || p.mount != w.top.mount) {
    w.out.left.push_back(shown);
    return 0;
  }
  if (!S_ISDIR(p.mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  // Opened without following a link; what was opened must be what was looked at.
  cv::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) return errno;
  Place opened;
  if (int e = place_of(sub.get(), "", opened)) return e;
  if (opened.ino != p.ino || opened.dev != p.dev || opened.mount != p.mount) return ESTALE;
  std::vector<std::string> names;
  if (int e = names_in(sub.get(), names)) return e;
  const size_t left_before = w.out.left.size();
  for (const auto& n : names)
    if (int e = remove_entry(sub.get(), n, shown / n, w)) return e;
  // A folder that still holds what was left stays too.
  if (w.out.left.size() > left_before) return 0;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool regular_file_in(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> wipe_refusal(const fs::path& data_dir, std::string_view workspace) {
  struct stat st {};
  cv::UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool exists = fd.valid() && ::fstat(fd.get(), &st) == 0;
  return wipe_refusal(data_dir, exists ? &st : nullptr, workspace);
}

std::optional<std::string> wipe_refusal(const fs::path& shown, const struct stat* opened, std::string_view workspace) {
  const fs::path target = resolved(shown);
  const fs::path guarded[] = {fs::path("/"), account_home(), cv::home_dir(), fs::path(std::string(workspace)), cv::state_dir()};
  for (const auto& g : guarded) {
    if (g.empty()) continue;
    // The guarded folder and each folder above it, by path and by device and
    // inode: no other path, link or bind mount of one of them reaches the wipe.
    for (fs::path p = resolved(g);; p = p.parent_path()) {
      struct stat st {};
      if (same_path(p, target) || (opened && ::stat(p.c_str(), &st) == 0 && st.st_dev == opened->st_dev &&
                                   st.st_ino == opened->st_ino))
        return "拒绝清除数据目录 " + q(shown) + "：它是根目录、主目录、工作区或状态目录，或包含其中之一";
      if (p.empty() || p == p.parent_path()) break;
    }
  }
  return std::nullopt;
}

WipeOutcome wipe_data_dir(const fs::path& data_dir) {
  cv::UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    WipeOutcome out;
    out.error = "读取数据目录失败 " + q(data_dir) + "：" + cv::os_error(errno);
    return out;
  }
  return wipe_data_dir(fd.get(), data_dir);
}

WipeOutcome wipe_data_dir(int dir, const fs::path& shown) {
  WipeOutcome out;
  Walk w{{}, out};
  std::vector<std::string> names;
  if (int e = place_of(dir, "", w.top); e || !S_ISDIR(w.top.mode)) {
    out.error = "读取数据目录失败 " + q(shown) + "：" + cv::os_error(e ? e : ENOTDIR);
    return out;
  }
  if (int e = names_in(dir, names)) {
    out.error = "读取数据目录条目失败 " + q(shown) + "：" + cv::os_error(e);
    return out;
  }
  // Whatever a unit names, only a folder the server has written to is wiped:
  // a misread unit must never cost the user a program or a home folder. Only
  // the server's own files mark it: a program's source may well hold a folder
  // called "tenants", and a link can be put anywhere.
  std::vector<std::string> doomed;
  for (auto& n : names)
    if (n != "runtime") doomed.push_back(std::move(n));
  if (!doomed.empty() && !regular_file_in(dir, "admin.json") && !regular_file_in(dir, "server-port")) {
    out.error = "数据目录里没有节点服务的文件，未清除 " + q(shown);
    return out;
  }
  for (const auto& n : doomed) {
    const size_t left_before = out.left.size();
    if (int e = remove_entry(dir, n, shown / n, w)) {
      out.error = "删除 " + q(shown / n) + " 失败：" + cv::os_error(e);
      return out;
    }
    if (out.left.size() == left_before) ++out.removed;
  }
  if (!out.left.empty()) {
    std::string list;
    for (const auto& l : out.left) list += (list.empty() ? "" : "、") + q(l);
    out.error = "数据目录中挂载的其他文件系统未清除：" + list;
  }
  return out;
}

}  // namespace cv::service
