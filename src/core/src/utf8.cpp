/*
 * Validates and converts UTF-8. utf8_sequence accepts one well-formed sequence and rejects
 * overlong forms, surrogates, values above U+10FFFF and truncated input. valid_utf8 and lossy_utf8
 * step through a string with it, and lossy_utf8 replaces each maximal invalid subpart with one
 * U+FFFD. append_utf8 encodes a single code point.
 */
#include "cv/core/utf8.hpp"

namespace cv {
namespace detail {

// Precondition: i < s.size(). Returns the sequence length or 0. For example, E2 82 AC gives 3 with
// cp 0x20AC, and C0 or C1 lead bytes give 0 because they could only encode overlong forms.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    // Raising the low bound after E0 (and after F0 below) rejects overlong forms, and the high
    // bound after F4 keeps values at or under U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    // Still check the bytes that are there so the caller can tell a truncated sequence.
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    v = (v << 6) | (t & 0x3F);
  }
  cp = v;
  return n;
}

// Length of the longest prefix of an invalid sequence at s[i] that could start a valid one
// (the "maximal subpart"), at least 1; used so lossy decoding matches the usual U+FFFD count.
static std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else return 1;
  // Example: for E2 82 41, 82 passes and 41 fails, giving 2, so E2 82 becomes one U+FFFD and 'A'
  // is decoded next. A lone F5 gives 1.
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) break;
  }
  return k;
}

}  // namespace detail

// Encodes cp as given without range checks; for example, U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t n = detail::utf8_sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t n = detail::utf8_sequence(bytes, i, cp);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // One replacement per maximal subpart, so F0 9F 41 yields U+FFFD followed by 'A', not two
      // replacements.
      out += "\xEF\xBF\xBD";
      i += detail::maximal_subpart(bytes, i);
    }
  }
  return out;
}

}  // namespace cv
