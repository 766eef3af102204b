/*
 * Tests the strict JSON reader and the compact writer. parse_strict yields a value only for one
 * well-formed UTF-8 text: no repeated keys, no bytes after the value (a NUL included), no
 * byte-order mark, and nesting no deeper than kMaxJsonDepth. parse_strict_explained reports which
 * of these rules refused the text. ParseOptions relaxes two of them: lone surrogates and repeated
 * keys below the top level. dump_compact keeps keys in their written order, and invalid_type
 * builds the type-mismatch messages.
 */
#include <gtest/gtest.h>

#include "cv/core/json.hpp"

TEST(Json, StrictParseRejects) {
  // The list includes the empty text and a trailing comma, so neither of them counts as a value.
  const char* bad[] = {
      R"({"a":1,"a":2})",             // duplicate key
      R"({"x":{"k":1,"k":1}})",       // duplicate key in a nested object
      R"({"a":1} x)",                 // trailing data
      "{\"a\":\"\xff\"}",              // not UTF-8
      "\xEF\xBB\xBF{}",                // byte-order mark
      R"({"a":1,})",
      "",
  };
  // The result is tested as a bool, so a refusal gives an empty result rather than an exception.
  for (const char* text : bad) EXPECT_FALSE(cv::parse_strict(text)) << text;
}

// A JSON text is one value and nothing after it: a NUL ends nothing.
TEST(Json, StrictParseRejectsAnythingAfterTheValue) {
  // The length is given so that the NULs are kept: "true\0" with length 5 is the four letters plus
  // one NUL byte, which a plain char pointer would cut off.
  const std::string bad[] = {
      std::string("true\0", 5),
      std::string("\t{}\0", 4),
      std::string("1844674407370955\0\0xyz", 21),
      std::string("[[1]]\0[", 7),
      std::string("{\"a\":\"x\0\"}", 10),
      "[[]]]",
      "[[]] [",
      "[[]]x",
  };
  for (const auto& text : bad) EXPECT_FALSE(cv::parse_strict(text)) << testing::PrintToString(text);
  // Whitespace on either side of the value (space, CR, LF, tab) is allowed; only other bytes after
  // it are refused.
  EXPECT_TRUE(cv::parse_strict(" [[]]\r\n\t "));
}

// Wraps `inner` in `depth` openers and closers: nested(2, '[', ']') gives "[[]]".
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(Json, StrictParseStopsAtTheDepthLimitWithoutBuildingTheValue) {
  // This pair marks the exact boundary: kMaxJsonDepth levels are read, and one level more is
  // refused.
  EXPECT_TRUE(cv::parse_strict(nested(cv::kMaxJsonDepth, '[', ']')));
  EXPECT_FALSE(cv::parse_strict(nested(cv::kMaxJsonDepth + 1, '[', ']')));
  // Far past any stack: refused, not crashed; also when unbalanced or inside an object.
  EXPECT_FALSE(cv::parse_strict(nested(200000, '[', ']')));
  // Only opening brackets and no closers, so the depth limit must refuse the text before the
  // missing end is ever reached.
  EXPECT_FALSE(cv::parse_strict(std::string(200000, '[')));
  std::string objects;
  // Builds 100000 objects, each nested under key "a", around a final 1; the depth limit applies to
  // objects as well as arrays.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  EXPECT_FALSE(cv::parse_strict(objects));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(cv::parse_strict("[\"" + std::string(100000, '[') + "\\\"{\"]"));
}

// Each refusal names its cause; the depth check comes before anything else is read.
TEST(Json, StrictParseTellsWhyItRefused) {
  using F = cv::JsonFault;
  // The too_deep case followed by " x" and the out-of-range number followed by " x" show these
  // faults are reported ahead of trailing bytes; "[[]]]" counts as trailing bytes, not as a syntax
  // fault.
  const std::pair<std::string, F> cases[] = {
      {R"({"a":1})", F::none},
      {R"({"a":1,"a":2})", F::duplicate_key},
      {R"([{"b":{"k":1,"k":1}}])", F::duplicate_key},
      {R"({"a":1} x)", F::trailing_bytes},
      {"[[]]]", F::trailing_bytes},
      {"1 2", F::trailing_bytes},
      {"\xEF\xBB\xBF{}", F::byte_order_mark},
      {std::string("{}\0", 3), F::nul_byte},
      {"[1e400]", F::number_out_of_range},
      {R"({"a":-1e400} x)", F::number_out_of_range},
      {"{\"a\":\"\xff\"}", F::not_utf8},
      {nested(cv::kMaxJsonDepth + 1, '[', ']'), F::too_deep},
      {nested(cv::kMaxJsonDepth + 1, '[', ']') + " x", F::too_deep},
      {R"({"a":1,})", F::syntax},
      {"[", F::syntax},
      {"", F::syntax},
  };
  for (const auto& [text, fault] : cases) {
    cv::StrictParse read = cv::parse_strict_explained(text);
    EXPECT_EQ(read.fault, fault) << testing::PrintToString(text);
    // A value comes back exactly when the fault is none, so no refused text yields a partial
    // value.
    EXPECT_EQ(read.value.has_value(), fault == F::none) << testing::PrintToString(text);
  }
}

// Without the option every lone surrogate escape is refused. With it, each one becomes U+FFFD,
// while a valid high-low pair still joins into one code point.
TEST(Json, LoneSurrogatesReadAsReplacementOnlyWhenAsked) {
  struct Case {
    std::string text;
    std::string as_replacement;  // compact form when read with the option; "" = refused either way
  } cases[] = {
      {R"(["\ud800"])", "[\"\uFFFD\"]"},
      {R"(["a\uDC00b"])", "[\"a\uFFFDb\"]"},
      {R"(["\ud800\ud800\udc00"])", "[\"\uFFFD\U00010000\"]"},
      {R"({"\udbff":"\\ud800"})", "{\"\uFFFD\":\"\\\\ud800\"}"},
      {R"(["\ud800\u0041"])", "[\"\uFFFDA\"]"},
      {R"(["\ud83d\ude00"])", "[\"\U0001F600\"]"},
      {R"(["\ud800)", ""},
  };
  cv::ParseOptions lenient;
  lenient.lone_surrogates_as_replacement = true;
  for (const auto& c : cases) {
    auto read = cv::parse_strict(c.text, lenient);
    // The unterminated string is a syntax fault, so the lenient option still refuses it.
    if (c.as_replacement.empty()) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(cv::dump_compact(*read), c.as_replacement) << c.text;
    bool proper = c.text.find("\\ud83d") != std::string::npos;
    EXPECT_EQ(bool(cv::parse_strict(c.text)), proper) << c.text;
  }
}

TEST(Json, RepeatedKeysBelowTheTopCanBeAllowed) {
  cv::ParseOptions top_only;
  // Repeated keys inside nested objects are then kept with the last value winning (a becomes 2),
  // while the top-level object still refuses repeats.
  top_only.duplicates_top_level_only = true;
  auto v = cv::parse_strict(R"({"keep_awake":true,"x":{"a":1,"a":2}})", top_only);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["x"]["a"], 2);
  EXPECT_FALSE(cv::parse_strict(R"({"keep_awake":true,"keep_awake":false})", top_only));
  EXPECT_FALSE(cv::parse_strict(R"({"x":{"a":1,"a":2}})"));
}

TEST(Json, StrictParseKeepsOrderAndAllowsSameKeyInSiblings) {
  auto v = cv::parse_strict(R"( {"b":{"k":1},"a":{"k":2}} )");
  ASSERT_TRUE(v);
  // The output is byte for byte the input minus whitespace: keys are neither sorted, and the same
  // key k may appear in sibling objects.
  EXPECT_EQ(cv::dump_compact(*v), R"({"b":{"k":1},"a":{"k":2}})");
}

TEST(Json, CompactDumpEscapesOnlyWhatJsonNeeds) {
  cv::Json j = {{"w", "a\"b\\c\n\x01/工"}};
  EXPECT_EQ(cv::dump_compact(j), "{\"w\":\"a\\\"b\\\\c\\n\\u0001/工\"}");
}

TEST(Json, TypeMismatchTexts) {
  struct Case {
    cv::Json value;
    std::string text;
  } cases[] = {
      {nullptr, "invalid type: null, expected a boolean"},
      {"yes", "invalid type: string \"yes\", expected a boolean"},
      {5, "invalid type: integer `5`, expected a boolean"},
      {-5, "invalid type: integer `-5`, expected a boolean"},
      {1.5, "invalid type: floating point `1.5`, expected a boolean"},
      {cv::Json::array(), "invalid type: sequence, expected a boolean"},
      {cv::Json::object(), "invalid type: map, expected a boolean"},
  };
  // The message quotes strings, puts numbers in backticks, and names arrays "sequence" and objects
  // "map".
  for (const auto& c : cases) EXPECT_EQ(cv::invalid_type(c.value, "a boolean"), c.text);
}
