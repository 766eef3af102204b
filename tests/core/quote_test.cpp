#include <gtest/gtest.h>

#include <cerrno>

#include "cv/core/quote.hpp"

TEST(Quote, EscapesLikeTheLogsExpect) {
  struct Case {
    std::string in, quoted, js;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"it's", R"("it's")", R"("it's")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")", R"("tab\tcr\rlf\n")"},
      {std::string("nul\0" "1", 5), R"("nul\01")", R"("nul\u{0}1")"},
      {"bell\x07", R"("bell\u{7}")", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")", R"("del\u{7f}")"},
      {"工作区", "\"工作区\"", "\"工作区\""},
      {"e\xcc\x81", R"("e\u{301}")", R"("e\u{301}")"},              // combining acute accent
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")", R"("zw\u{200b}")"},      // zero-width space (format)
      // Spacing marks with Grapheme_Extend: Bengali vowel sign AA, musical stem.
      {"\u0995\u09BE", "\"\u0995\\u{9be}\"", "\"\u0995\\u{9be}\""},
      {"x\U0001D165", R"("x\u{1d165}")", R"("x\u{1d165}")"},
      {"zwnj\u200C", R"("zwnj\u{200c}")", R"("zwnj\u{200c}")"},
      // A spacing mark without it stays as it is (Devanagari vowel sign AA).
      {"\u093E", "\"\u093E\"", "\"\u093E\""},
      {"bad\xff/x", R"("bad\xFF/x")", R"("bad\u{fffd}/x")"},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::quoted(c.in), c.quoted) << c.in;
    EXPECT_EQ(cv::js_literal(c.in), c.js) << c.in;
  }
}

TEST(Quote, OsErrorText) {
  EXPECT_EQ(cv::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(cv::os_error(EACCES), "Permission denied (os error 13)");
}
