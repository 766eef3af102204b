#pragma once
// Strict semantic versions: the configured version and the release manifest's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the leading "-"; empty when absent
  std::string build;  // without the leading "+"; empty when absent

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// MAJOR.MINOR.PATCH[-pre][+build]: numbers without leading zeros, dot-separated identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros. Nothing else: no "v", no
// blanks. Such a text is never ".", "..", empty, and holds no "/" or NUL.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order: <0, 0, >0. Build metadata does not count; a pre-release is lower than its
// release.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace cv
