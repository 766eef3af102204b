#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes the bytes to a temporary file in the same folder, flushes it and renames it over `path`,
// so readers see the old or the new content, never a short file. False on any failure (the
// temporary file is removed).
bool atomic_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. False with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// A path as text: its bytes read as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace cv
