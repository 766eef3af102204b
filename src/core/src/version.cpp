#include "cv/core/version.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace cv {

namespace {

// Trims Unicode White_Space (NBSP, the em space and the rest, not only ASCII).
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    // An ill-formed byte gives a negative c, so trimming stops there and the byte stays in the
    // result.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

std::optional<VersionTriple> version_triple(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  VersionTriple triple{};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    // from_chars fails when the digits overflow the field type, which rejects the whole version.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), triple[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (dot == std::string_view::npos) {
      // Fewer than three fields, such as "1.2", fails.
      if (i < 2) return std::nullopt;
      text = {};
    } else {
      text = text.substr(dot + 1);
    }
  }
  return triple;
}

bool version_older(std::string_view a, std::string_view b) {
  auto ta = version_triple(a), tb = version_triple(b);
  return ta && tb && *ta < *tb;
}

}  // namespace cv
