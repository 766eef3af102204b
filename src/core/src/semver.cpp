/*
 * Parses and compares Semantic Versioning strings. parse_semver takes the build metadata after the
 * first '+', then the pre-release after the first '-' of what remains, and requires exactly three
 * numeric fields without leading zeros. compare_semver orders versions by precedence and never
 * looks at the build.
 */
#include "cv/core/semver.hpp"

#include <vector>

namespace cv {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Stops before overflow: "18446744073709551616" is rejected, while one less is accepted.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Always yields at least one part; "" gives {""} and "1..2" gives {"1","","2"}, so empty
// identifiers reach the callers, which reject them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release have no leading zero.
bool identifiers(std::string_view s, bool pre) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Build identifiers may keep leading zeros, such as "+001", while a pre-release "01" is
    // rejected.
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

int cmp(std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build is cut first, so a '-' inside it stays in the build: "1.0.0+a-b" has build "a-b" and
  // no pre-release, while "1.0.0-rc-1" has pre-release "rc-1".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  auto nums = split_dots(core);
  if (nums.size() != 3) return std::nullopt;
  auto ma = number(nums[0]), mi = number(nums[1]), pa = number(nums[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (int r = cmp(a.major, b.major)) return r;
  if (int r = cmp(a.minor, b.minor)) return r;
  if (int r = cmp(a.patch, b.patch)) return r;
  // A pre-release ranks below its release, so 1.0.0-rc < 1.0.0. Builds are never compared, so
  // 1.0.0+a and 1.0.0+b compare equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  auto xs = split_dots(a.pre), ys = split_dots(b.pre);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const std::string_view x = xs[i], y = ys[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Length decides first because parsed identifiers have no leading zeros, so "9" < "10"
      // without converting either.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros
      if (int r = x.compare(y)) return r < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int r = x.compare(y)) {
      return r < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list wins: "alpha" < "alpha.1".
  return cmp(xs.size(), ys.size());
}

}  // namespace cv
