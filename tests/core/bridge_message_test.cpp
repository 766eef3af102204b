#include <gtest/gtest.h>

#include "cv/core/bridge_message.hpp"

namespace {

std::string deep_args(std::size_t depth) {
  return R"({"id":7,"cmd":"app_version","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(BridgeMessage, ReadsEveryRequestIntoACallOrAnAnswerableError) {
  struct Case {
    std::string text;
    std::optional<double> id;
    std::string cmd;       // "" when the request cannot be read
    std::string args;      // compact form of the arguments read
  } cases[] = {
      {R"({"id":1,"cmd":"app_version","args":{}})", 1, "app_version", "{}"},
      {R"({"cmd":"x","id":2.5})", 2.5, "x", "{}"},
      // A lone surrogate from the page is read as U+FFFD, in arguments and in the name alike.
      {R"({"id":3,"cmd":"notify_attention","args":{"title":"\ud800","body":"x"}})", 3, "notify_attention",
       "{\"title\":\"\uFFFD\",\"body\":\"x\"}"},
      {R"({"id":4,"cmd":"a\udfffb","args":{}})", 4, "a\uFFFDb", "{}"},
      // What the shell cannot read still names its id, so the call gets its one answer.
      {R"({"id":5,"cmd":"app_version","cmd":"debug_info"})", 5, "", ""},
      {R"({"id":6,"args":{}})", 6, "", ""},
      {deep_args(100000), 7, "", ""},
      {deep_args(513), 7, "", ""},
      {deep_args(510), 7, "app_version", ""},
      {R"({"args":[[[[1]]]],"id":8,"cmd":)", 8, "", ""},
      {std::string("{\"id\":9,\"cmd\":\"x\"}\0junk", 23), 9, "", ""},
      {R"([{"id":10}])", std::nullopt, "", ""},
      {R"({"nested":{"id":11}})", std::nullopt, "", ""},
      {R"({"id":"12","cmd":"x"})", std::nullopt, "x", "{}"},
      {"not json", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::string shown = c.text.substr(0, 60);
    cv::BridgeRequest r = cv::read_bridge_request(c.text);
    EXPECT_EQ(r.id, c.id) << shown;
    EXPECT_EQ(r.cmd, c.cmd) << shown;
    EXPECT_EQ(r.error.empty(), !c.cmd.empty()) << shown;
    if (!c.cmd.empty() && !c.args.empty()) {
      EXPECT_EQ(cv::dump_compact(r.args), c.args) << shown;
    }
  }
}

TEST(BridgeMessage, AnswerEnvelopes) {
  EXPECT_EQ(cv::bridge_answer(true, "0.3.23", 1), R"({"id":1.0,"ok":true,"value":"0.3.23"})");
  EXPECT_EQ(cv::bridge_answer(false, "Command x not found"), R"({"ok":false,"error":"Command x not found"})");
  // Invalid UTF-8 in a value is replaced, never a throw on the way out.
  EXPECT_EQ(cv::bridge_answer(true, cv::Json("a\xff")), "{\"ok\":true,\"value\":\"a\uFFFD\"}");
}

}  // namespace
