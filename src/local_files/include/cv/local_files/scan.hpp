#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cv/core/json.hpp"
#include "cv/local_files/allowlist.hpp"
#include "cv/local_files/result.hpp"

namespace cv::local_files {

inline constexpr std::uint64_t kMaxFileSize = 10485760;
inline constexpr std::size_t kMaxScanFiles = 500;

inline constexpr const char* kNotListed = "该文件不在本次粘贴的清单里";
inline constexpr const char* kNotAFile = "不是文件";
inline constexpr const char* kTooLarge = "超过 10MB 上限，未粘贴";
inline constexpr const char* kReadFailedPrefix = "读取失败：";

struct ScannedFile {
  std::string path;  // pasted item's name, then the names below it, joined with "/"
  std::string abs;   // the path as walked, as text
  std::uint64_t size = 0;
};

struct LocalScan {
  std::vector<ScannedFile> files;
  std::vector<std::string> dirs;
  std::uint64_t skipped = 0;
};

Json to_json(const LocalScan& scan);

// Walks the pasted paths in order and lists their regular files within the limits; every listed
// file enters `allow`. Never fails: what cannot be examined is left out.
LocalScan scan(const std::vector<std::string>& paths, Allowlist& allow = process_allowlist());

// One pasted item: `path` as given, `rel` the text that stands for it in the answer. Never
// follows a link; deep trees are walked with an explicit stack of directory descriptors.
void walk(std::string_view path, std::string_view rel, LocalScan& out, Allowlist& allow);

// A listed file's content as base64, or one of the error texts above. The file must be the one the
// scan saw (same device and inode, not a link).
Result<std::string> read_base64(std::string_view path, Allowlist& allow = process_allowlist());

}  // namespace cv::local_files
