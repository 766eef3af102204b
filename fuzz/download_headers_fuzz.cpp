// The update download's reading of its response headers: Content-Length and the total of
// Content-Range. Input: flags byte, then a header value. A value is read only when it is visible
// ASCII or tabs, with blanks around one optional "+" and decimal digits that fit in 64 bits, and then
// as exactly that number (compared with the standard library's reader); a range's total is its part
// after the last "/". Any number, written with blanks around it, reads back as itself.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common.hpp"
#include "cv/update/http.hpp"

namespace ud = cv::update_download;

namespace {

std::optional<std::uint64_t> reference_number(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of(" \t") - first + 1);
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view value = cvfuzz::as_text(data + 1, size - 1);
  const auto length = ud::header_number(value);
  cvfuzz::expect(length == reference_number(value), "Content-Length read otherwise than the reference", value);

  const auto total = ud::content_range_total(value);
  const auto slash = value.rfind('/');
  std::optional<std::uint64_t> expected_total;
  bool all_visible = true;
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) all_visible = false;
  if (all_visible) expected_total = reference_number(slash == std::string_view::npos ? value : value.substr(slash + 1));
  cvfuzz::expect(total == expected_total, "a range's total read otherwise than its part after the last slash", value);

  // Round trip: the flags byte picks the blanks, the value's first 8 bytes the number.
  if (size >= 9) {
    std::uint64_t n;
    std::memcpy(&n, data + 1, 8);
    const char* blanks[] = {"", " ", "\t", " \t "};
    const std::string text = std::string(blanks[data[0] & 3]) + (data[0] & 4 ? "+" : "") + std::to_string(n) +
                             blanks[(data[0] >> 3) & 3];
    cvfuzz::expect(ud::header_number(text) == n, "a number written does not read back", text);
    cvfuzz::expect(ud::content_range_total("bytes 0-1/" + text) == n, "a range's total does not read back", text);
  }
  return 0;
}
