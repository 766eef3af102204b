#include <gtest/gtest.h>

#include "cv/core/version.hpp"

TEST(Version, Triple) {
  using T = cv::VersionTriple;
  struct Case {
    const char* text;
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
  };
  for (const auto& c : cases) EXPECT_EQ(cv::version_triple(c.text), c.triple) << c.text;
}

TEST(Version, Older) {
  EXPECT_TRUE(cv::version_older("1.9.9", "v1.10.0"));
  EXPECT_FALSE(cv::version_older("1.2.3-beta", "1.2.3"));
  EXPECT_FALSE(cv::version_older("1.2", "9.9.9"));
  EXPECT_FALSE(cv::version_older("2.0.0", "1.0.0"));
}
