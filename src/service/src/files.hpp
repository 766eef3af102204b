// File helpers of the service sources that report the errno, so callers can
// build their exact error texts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::service::detail {

namespace fs = std::filesystem;

// Creates or truncates `path` and writes all bytes. With `private_mode` the
// file ends up 0600 whatever it was before. Returns 0 or the errno.
int write_whole(const fs::path& path, std::string_view bytes, mode_t mode, bool private_mode = false);

// Creates the folder and its missing ancestors; returns 0 or the errno.
int create_dirs(const fs::path& dir);

// Path equality by components: repeated and trailing separators and inner
// "." components do not count.
bool same_path(const fs::path& a, const fs::path& b);

// "{what} {path:?}: {error}"
std::string path_error(std::string_view what, const fs::path& p, int err);

}  // namespace cv::service::detail

namespace cv::service::detail {
// Component-wise prefix test, like same_path.
bool path_starts_with(const fs::path& p, const fs::path& prefix);
// Creates the folder with its ancestors; when the folder itself is new it is
// made 0700 (it holds the server's secrets). Returns 0 or the errno.
int create_private_dir(const fs::path& dir);
}  // namespace cv::service::detail
