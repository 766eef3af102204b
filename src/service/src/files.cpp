/*
 * Thin wrappers over POSIX file calls that write a whole file, create folder chains, compare paths
 * by their components and format an error line. Each one returns 0 or the errno of the call that
 * failed instead of throwing, and callers hand that value to path_error to build their message.
 * create_private_dir builds on create_dirs, and same_path and path_starts_with share one component
 * splitter.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cv/core/quote.hpp"

namespace cv::service::detail {

int write_whole(const fs::path& path, std::string_view bytes, mode_t mode, bool private_mode) {
  // With private_mode the create mode is 0600 whatever `mode` says, but a create mode only applies
  // to a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_mode ? 0600 : mode);
  if (fd < 0) return errno;
  int err = 0;
  // fchmod on the open descriptor also narrows a file that already existed with wider bits, which
  // O_CREAT leaves as it was.
  if (private_mode && ::fchmod(fd, 0600) != 0) err = errno;
  size_t done = 0;
  // write may take fewer bytes than asked, so it loops until all are written and retries on EINTR.
  while (!err && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close error is kept only when nothing failed before, so the first error wins. EINTR from
  // close is not counted.
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  return err;
}

namespace {
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// One mkdir per missing component, so the error is the one of the call that
// failed: "File exists" for a file at the target, "Not a directory" for a file
// on the way there.
int create_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  std::vector<fs::path> missing;
  fs::path p = dir;
  while (true) {
    if (::mkdir(p.c_str(), 0777) == 0) break;
    int e = errno;
    fs::path parent = p.parent_path();
    // ENOENT means the parent is missing too, so this path is recorded and the parent is tried.
    // E.g. for a/b/c with only a present: a/b/c and a/b are recorded, and mkdir a fails with
    // EEXIST.
    if (e == ENOENT && !parent.empty() && parent != p) {
      missing.push_back(p);
      p = parent;
      continue;
    }
    // EEXIST on a path that is a folder counts as done. Any other error, or a non-folder in the
    // way, is returned.
    if (is_dir(p)) break;
    return e;
  }
  // The recorded paths are created from the top down. One that already exists as a folder is
  // accepted.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    int e = errno;
    if (!is_dir(*it)) return e;
  }
  return 0;
}

namespace {
// Empty parts and "." parts are dropped, except a leading "." of a relative path. An absolute path
// starts with "/". E.g. "a//./b/" gives [a, b] and "./a" gives [., a].
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s[0] == '/') out.emplace_back("/");
  size_t i = 0;
  bool first = true;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}
}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Whole components are compared, so "/a/bc" does not start with "/a/b".
bool path_starts_with(const fs::path& p, const fs::path& prefix) {
  auto a = components(p), b = components(prefix);
  if (b.size() > a.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

int create_private_dir(const fs::path& dir) {
  if (dir.empty()) return 0;
  std::error_code ec;
  // This is checked before creation, so only a folder this call creates gets 0700. An existing
  // folder keeps its mode.
  bool existed = fs::is_directory(dir, ec);
  if (int e = create_dirs(dir)) return e;
  if (!existed) ::chmod(dir.c_str(), 0700);
  return 0;
}

std::string path_error(std::string_view what, const fs::path& p, int err) {
  std::string s(what);
  s += ' ';
  s += cv::quoted(p.native());
  s += ": ";
  s += cv::os_error(err);
  return s;
}

}  // namespace cv::service::detail
