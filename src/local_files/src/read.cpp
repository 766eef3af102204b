#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "cv/core/quote.hpp"
#include "cv/core/utf8.hpp"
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
  std::optional<Listed> listed = allow.admit(path);
  if (!listed) return Failure{kNotListed};
  // A name that is not UTF-8 reached the page as other text: open the name the scan walked.
  std::string p = valid_utf8(listed->path) ? std::string(path) : std::move(listed->path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return read_failed(errno);
  if (auto f = check(st, listed->id)) return *f;

  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? Failure{kNotListed} : read_failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The path may have been swapped between the lstat and the open: check what was opened.
  if (::fstat(fd, &st) != 0) return read_failed(errno);
  if (auto f = check(st, listed->id)) return *f;

  // The size on record may lie (files of /proc say 0 and never end, a file may grow): the read
  // ends at the first byte past the limit, whatever the metadata said. Whole buffers only: some
  // files of /proc refuse reads of odd lengths.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, kMaxFileSize)));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileSize) return Failure{kTooLarge};
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return base64_encode(bytes);
}

}  // namespace cv::local_files
