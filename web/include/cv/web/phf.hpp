#pragma once
// The path hash and slot rule of the embedded file table. Header-only so that the build-time
// generator and the run-time lookup share one definition and can never disagree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace cv::web {

// One bucket's displacement pair.
struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// SipHash-1-3 with 128-bit output; answers the two 64-bit halves (h1 first).
inline std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                             std::string_view data) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  v1 ^= 0xee;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= byte(i + j) << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; whole + j < n; ++j) last |= byte(whole + j) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xee;
  round(); round(); round();
  const std::uint64_t h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  round(); round(); round();
  const std::uint64_t h2 = v0 ^ v1 ^ v2 ^ v3;
  return {h1, h2};
}

// The three numbers the table lookup takes from a path's hash.
struct PathHash {
  std::uint32_t g;   // picks the bucket
  std::uint32_t f1;  // multiplied by the bucket's d1
  std::uint32_t f2;  // added to the bucket's d2
};

inline PathHash hash_path(std::string_view path, std::uint64_t key) {
  const auto [h1, h2] = siphash13_128(0, key, path);
  return PathHash{static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
                  static_cast<std::uint32_t>(h2)};
}

// Bucket count for n entries: one bucket per five entries, rounded up.
constexpr std::size_t bucket_count(std::size_t entries) { return (entries + 4) / 5; }

// Slot of a hash among `entries` slots, given the bucket pairs. Arithmetic wraps at 2^32 on purpose.
inline std::size_t slot_for(const PathHash& h, std::span<const Displacement> pairs, std::size_t entries) {
  const Displacement& d = pairs[h.g % pairs.size()];
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;
  return mixed % entries;
}

}  // namespace cv::web
