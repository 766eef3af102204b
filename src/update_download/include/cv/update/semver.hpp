#pragma once
// Strict semantic versions as the release manifest carries them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::update_download {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

// Parses MAJOR.MINOR.PATCH[-pre][+build] with no leading zeros in numbers and identifiers of
// [0-9A-Za-z-] only. Nothing else is accepted: no "v", no blanks.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order: <0, 0, >0. Build metadata does not count; a pre-release is lower than its
// release.
int compare_semver(const SemVer& a, const SemVer& b);

// True for a text parse_semver accepts. Such a text is never ".", "..", empty, and holds no "/" or
// NUL, so it cannot leave the cache folder when used as a file name stem.
inline bool strict_version(std::string_view v) { return parse_semver(v).has_value(); }

}  // namespace cv::update_download
