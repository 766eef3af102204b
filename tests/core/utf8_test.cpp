/*
 * Checks that lossy_utf8 turns each maximal invalid byte run into one U+FFFD, so a truncated
 * sequence gives one U+FFFD while surrogate or overlong bytes give one each. It also checks that
 * valid_utf8 holds exactly when that conversion changes nothing.
 */
#include <gtest/gtest.h>

#include "cv/core/utf8.hpp"

TEST(Utf8, LossyReplacesMaximalInvalidSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok 工", "ok 工"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe5\xb7", "\xEF\xBF\xBD"},                               // truncated 3-byte sequence: one U+FFFD
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::lossy_utf8(c.in), c.out);
    EXPECT_EQ(cv::valid_utf8(c.in), c.in == c.out);
  }
}
