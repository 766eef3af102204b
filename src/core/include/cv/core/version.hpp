#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cv {

using VersionTriple = std::array<std::uint64_t, 3>;

// Trims white space, drops every leading "v", ignores everything from the first "-" or "+", and
// needs at least three dot-separated unsigned numbers; only the first three count.
std::optional<VersionTriple> version_triple(std::string_view text);

// True when both texts give a triple and the first is lower. Without a triple nothing is older.
bool version_older(std::string_view a, std::string_view b);

}  // namespace cv
