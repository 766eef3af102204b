#include "cv/core/version.hpp"

#include <charconv>

namespace cv {

std::optional<VersionTriple> version_triple(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  VersionTriple triple{};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), triple[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (dot == std::string_view::npos) {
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
