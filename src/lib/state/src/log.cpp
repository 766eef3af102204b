/*
 * Writes each log message twice: tagged on standard error first, then time-stamped into a file
 * under the state directory. The file is opened and closed on every call, so no descriptor is held
 * between lines.
 */
#include "cv/state/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "cv/state/paths.hpp"

namespace cv {

std::filesystem::path log_file_path() { return state_dir() / "logs" / "desktop.log"; }

void log_line(std::string_view message) {
  std::string err = "[corvane] ";
  err.append(message);
  err += '\n';
  std::fwrite(err.data(), 1, err.size(), stderr);

  auto path = log_file_path();
  std::error_code ec;
  // Errors are dropped here; if the folder is still missing, the open below fails and only the
  // standard-error copy remains.
  std::filesystem::create_directories(path.parent_path(), ec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before the epoch is written as 0 rather than as a negative stamp.
  if (secs < 0) secs = 0;
  // O_APPEND puts each write at the current end of the file, even when other writers append at the
  // same time.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = "[" + std::to_string(secs) + "] ";
  line.append(message);
  line += '\n';
  // One write per line keeps concurrent lines whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace cv
