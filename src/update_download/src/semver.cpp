/*
 * Parses and orders version texts of the form major.minor.patch with optional pre-release and
 * build parts. parse_semver splits off the build part at the first "+", then the pre-release part
 * at the first "-" in what is left, and checks each dot-separated piece with the helpers.
 * compare_semver ranks two parsed versions and ignores build data.
 */
#include "cv/update/semver.hpp"

namespace cv::update_download {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Leading zeros are refused ("01"), but "0" itself is fine. The guard stops before n * 10 + d
// would pass UINT64_MAX, so "18446744073709551616" yields nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Always returns at least one piece: "" gives [""] and "1..2" gives ["1", "", "2"], so empty
// pieces reach the checks and are rejected there.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

// Example: "1.2.3-rc.1+b.07" gives build "b.07", pre "rc.1" and core "1.2.3". Build pieces only
// need valid characters, so "07" passes there, while a numeric pre-release piece with a leading
// zero is refused. The build part is checked but not kept.
std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text, pre, build;
  bool has_pre = false, has_build = false;
  if (size_t plus = core.find('+'); plus != core.npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != core.npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto nums = split_dots(core);
  if (nums.size() != 3) return std::nullopt;
  SemVer v;
  auto a = number(nums[0]), b = number(nums[1]), c = number(nums[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (has_pre) {
    for (auto id : split_dots(pre)) {
      if (!ident_chars(id)) return std::nullopt;
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (auto id : split_dots(build)) {
      if (!ident_chars(id)) return std::nullopt;
    }
  }
  return v;
}

// Returns -1, 0 or 1. A version with no pre-release ranks above the same version with one, so
// 1.0.0-rc.1 < 1.0.0. When all shared pieces tie, the longer list ranks higher: 1.0.0-a <
// 1.0.0-a.1.
int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int r = cmp(a.major, b.major)) return r;
  if (int r = cmp(a.minor, b.minor)) return r;
  if (int r = cmp(a.patch, b.patch)) return r;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Digit strings of equal length compare by text the same as by value. "10" > "9" is decided
      // by length, "12" < "13" by text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros
      if (int r = x.compare(y)) return r < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int r = x.compare(y)) {
      return r < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace cv::update_download
