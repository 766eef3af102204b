#pragma once
#include <string>
#include <string_view>

namespace cv {

bool valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Calls `on_char(codepoint)` for each valid character and `on_byte(byte)` for each byte
// that is not part of a valid sequence.
template <class OnChar, class OnByte>
void walk_utf8(std::string_view s, OnChar on_char, OnByte on_byte);

namespace detail {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid; stores the code point.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);
}

template <class OnChar, class OnByte>
void walk_utf8(std::string_view s, OnChar on_char, OnByte on_byte) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = detail::utf8_sequence(s, i, cp);
    if (n == 0) {
      on_byte(static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      on_char(cp);
      i += n;
    }
  }
}

void append_utf8(std::string& out, char32_t cp);

// The value of an ASCII hex digit, or -1 for any other byte.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace cv
