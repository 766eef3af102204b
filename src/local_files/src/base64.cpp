/*
 * Encodes bytes as padded base64 and decodes them leniently. The decoder uses one 256-entry table
 * that maps each byte to its 6-bit value or to a skip, end or bad marker.
 */
#include "cv/local_files/base64.hpp"

#include <array>
#include <cstdint>

#include "cv/core/utf8.hpp"

namespace cv::local_files {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The markers are negative, so they never collide with the values 0..63 stored for alphabet
// characters.
constexpr std::int8_t kSkip = -2;
constexpr std::int8_t kEnd = -3;
constexpr std::int8_t kBad = -1;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // Every byte starts as bad; the alphabet, white space and "=" then overwrite their own slots.
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) t[c] = kSkip;
  t['='] = kEnd;
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Output is 4 characters per started group of 3 bytes; for example, 5 bytes reserve (5+2)/3*4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of 1 byte gives 2 characters plus "==", and a tail of 2 bytes gives 3 characters plus
  // "=".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // acc keeps only the low 16 bits, which is enough, since at most 14 bits are still needed.
  // pending counts the bits not yet emitted.
  std::uint16_t acc = 0;
  unsigned pending = 0;
  for (unsigned char b : text) {
    std::int8_t v = kTable[b];
    if (v == kSkip) continue;
    // Everything after the first "=" is ignored, even bytes that would be bad.
    if (v == kEnd) break;
    if (v == kBad) {
      std::string shown;
      // The bad byte is shown as the code point of its value, so for example 0x80 appears as
      // U+0080 rather than as a broken UTF-8 sequence.
      append_utf8(shown, static_cast<char32_t>(b));
      return Failure{"非法的 base64 字符：" + shown};
    }
    acc = static_cast<std::uint16_t>(acc << 6 | static_cast<std::uint16_t>(v));
    // Tracing four characters: pending goes 0→6, then 6→4, 4→2 and 2→0, with one byte emitted at
    // each of the last three steps. That is 3 bytes per 4 characters; leftover bits at the end are
    // dropped.
    if (pending >= 2) {
      pending -= 2;
      out += static_cast<char>((acc >> pending) & 0xFF);
    } else {
      pending += 6;
    }
  }
  return out;
}

}  // namespace cv::local_files
