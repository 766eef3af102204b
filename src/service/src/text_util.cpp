/*
 * Splits, trims and parses text: trim and the two splitters return views into the caller's string,
 * so that string must outlive the results. ascii_lower returns a copy, and the parsers build a
 * number digit by digit with an overflow check.
 */
#include "text_util.hpp"

#include <limits>

namespace cv::service::detail {

namespace {
// Length of a white-space character at the front/back of s, 0 when none.
size_t space_front(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space(static_cast<unsigned char>(s[0]))) return 1;
  // Every entry is two or three bytes long, and it counts only when the whole sequence is at the
  // front.
  static constexpr std::string_view multi[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto m : multi)
    if (s.substr(0, m.size()) == m) return m.size();
  return 0;
}
size_t space_back(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space(static_cast<unsigned char>(s.back()))) return 1;
  // Tries the last two and then the last three bytes against the front table, which covers every
  // entry length.
  for (size_t n : {2u, 3u}) {
    if (s.size() >= n && space_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}
}  // namespace

// An all-space string ends up empty; a byte that starts no known space stops the trim at that end.
std::string_view trim(std::string_view s) {
  while (size_t n = space_front(s)) s.remove_prefix(n);
  while (size_t n = space_back(s)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // When no "\n" is left, npos takes the rest, so "a\n" gives "a" and "", and "" gives one empty
    // line.
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(static_cast<unsigned char>(s[i]))) ++i;
    // A trailing run of spaces leaves start == i, so no empty word is pushed.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, int base) {
  // Only one "+" is dropped: "+" alone and "++1" both fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Letters are read for any base and rejected here, so "a" fails in base 10.
    if (d >= base) return std::nullopt;
    // Fails if v*base+d would pass the maximum: with base 10, v = 1844674407370955161 and d = 6,
    // (max-6)/10 = 1844674407370955160 < v.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
      return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  return v;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  auto v = parse_u64(s);
  // The range check uses the 64-bit value, so "65536" fails instead of wrapping to 0.
  if (!v || *v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace cv::service::detail
