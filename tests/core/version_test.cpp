/*
 * Tests version_triple, which trims Unicode White_Space at both ends, drops leading lowercase v's
 * and reads the first three dot-separated numbers, ignoring what follows after '-', '+' or a
 * fourth dot. version_older compares these triples, and compare_semver orders full semantic
 * versions, including pre-release identifiers.
 */
#include <gtest/gtest.h>

#include "cv/core/semver.hpp"
#include "cv/core/version.hpp"

TEST(Version, Triple) {
  using T = cv::VersionTriple;
  struct Case {
    const char* text;
    // nullopt covers fewer than three parts, an empty or non-numeric part, capital V, text right
    // after a number, and a part too large for 64 bits.
    std::optional<T> triple;
  } cases[] = {
      {"1.2.3", T{1, 2, 3}},
      {"  v1.10.0\n", T{1, 10, 0}},
      {"vv1.2.3", T{1, 2, 3}},
      {"1.2.3-beta.7", T{1, 2, 3}},
      {"1.2.3+build.9", T{1, 2, 3}},
      {"1.2.3.4", T{1, 2, 3}},
      {"0.3.23", T{0, 3, 23}},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1.2.3x", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      // Unicode White_Space at both ends: NBSP, em space, ideographic space, next line.
      {"\u00A00.3.24", T{0, 3, 24}},
      {"0.3.24\u2003", T{0, 3, 24}},
      {"\u3000v1.2.3\u0085", T{1, 2, 3}},
      // Not White_Space: zero-width space and the byte-order mark stay, so no triple.
      {"\u200B1.2.3", std::nullopt},
      {"\uFEFF1.2.3", std::nullopt},
      {"\xA0" "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::version_triple(c.text), c.triple) << c.text;
}

TEST(Version, Older) {
  // The parts compare as numbers, so 9 is lower than 10.
  EXPECT_TRUE(cv::version_older("1.9.9", "v1.10.0"));
  // The pre-release part is ignored, so equal triples are not older.
  EXPECT_FALSE(cv::version_older("1.2.3-beta", "1.2.3"));
  // A side with no triple makes the answer false.
  EXPECT_FALSE(cv::version_older("1.2", "9.9.9"));
  EXPECT_FALSE(cv::version_older("2.0.0", "1.0.0"));
}

TEST(SemVer, PrecedenceOrder) {
  // Each text is lower than the next one.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = cv::parse_semver(ordered[i]), b = cv::parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(cv::compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(cv::compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata after '+' has no effect on precedence.
  EXPECT_EQ(cv::compare_semver(*cv::parse_semver("1.2.3+a"), *cv::parse_semver("1.2.3+b")), 0);
}
