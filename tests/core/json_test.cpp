#include <gtest/gtest.h>

#include "cv/core/json.hpp"

TEST(Json, StrictParseRejects) {
  const char* bad[] = {
      R"({"a":1,"a":2})",             // duplicate key
      R"({"x":{"k":1,"k":1}})",       // duplicate key in a nested object
      R"({"a":1} x)",                 // trailing data
      "{\"a\":\"\xff\"}",              // not UTF-8
      "\xEF\xBB\xBF{}",                // byte-order mark
      R"({"a":1,})",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(cv::parse_strict(text)) << text;
}

TEST(Json, StrictParseKeepsOrderAndAllowsSameKeyInSiblings) {
  auto v = cv::parse_strict(R"( {"b":{"k":1},"a":{"k":2}} )");
  ASSERT_TRUE(v);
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
  for (const auto& c : cases) EXPECT_EQ(cv::invalid_type(c.value, "a boolean"), c.text);
}
