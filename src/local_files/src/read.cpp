#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cv/core/quote.hpp"
#include "cv/local_files/base64.hpp"
#include "cv/local_files/scan.hpp"

namespace cv::local_files {
namespace {

Failure read_failed(int errnum) { return Failure{kReadFailedPrefix + os_error(errnum)}; }

bool same_file(const struct stat& st, const FileId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// The checks shared by the path and the opened descriptor; none when the file may be read.
std::optional<Failure> check(const struct stat& st, const FileId& listed) {
  if (S_ISLNK(st.st_mode)) return Failure{kNotListed};  // a link is never what the scan listed
  if (!S_ISREG(st.st_mode)) return Failure{kNotAFile};
  if (!same_file(st, listed)) return Failure{kNotListed};  // replaced since the scan
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return Failure{kTooLarge};
  return std::nullopt;
}

}  // namespace

Result<std::string> read_base64(std::string_view path, Allowlist& allow) {
  std::optional<FileId> listed = allow.admit(path);
  if (!listed) return Failure{kNotListed};
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return read_failed(errno);
  if (auto f = check(st, *listed)) return *f;

  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? Failure{kNotListed} : read_failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The path may have been swapped between the lstat and the open: check what was opened.
  if (::fstat(fd, &st) != 0) return read_failed(errno);
  if (auto f = check(st, *listed)) return *f;

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return base64_encode(bytes);
}

}  // namespace cv::local_files
