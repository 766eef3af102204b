// Small text helpers shared by the service sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::service::detail {

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims ASCII white space and the Unicode spaces a text file is likely to hold
// (NBSP, the ideographic space, BOM-less line/paragraph separators).
std::string_view trim(std::string_view s);

std::string ascii_lower(std::string_view s);

// Lines split at "\n", one trailing "\r" removed from each.
std::vector<std::string_view> split_lines(std::string_view s);

// Words split at runs of white space.
std::vector<std::string_view> split_ws(std::string_view s);

// Unsigned integer parsers in the manner of the standard number parsers:
// an optional leading "+", then at least one digit, nothing else; overflow fails.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10);
std::optional<std::uint16_t> parse_u16(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace cv::service::detail
