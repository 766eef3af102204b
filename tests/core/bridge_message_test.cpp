#include <gtest/gtest.h>

#include "cv/core/bridge_message.hpp"

namespace {

std::string deep_args(std::size_t depth) {
  return R"({"id":7,"cmd":"app_version","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A join call with `n` entries.
std::string join_call(std::size_t n) {
  std::string text = R"({"id":13,"cmd":"plugin:path|join","args":{"paths":[)";
  for (std::size_t i = 0; i < n; ++i) text += i ? ",\"a\"" : "\"a\"";
  return text + "]}}";
}

TEST(BridgeMessage, ReadsEveryRequestIntoACallOrAnAnswerableError) {
  const std::string deep = "malformed call: the message must be a JSON object of at most 512 levels";
  const std::string broken = "malformed call: the message is not valid JSON";
  const std::string no_name = "malformed call: no command name";
  struct Case {
    std::string text;
    std::optional<double> id;
    std::string cmd;    // "" when the request cannot be read
    std::string args;   // compact form of the arguments read
    std::string error;  // what the call is answered when it cannot be read
  } cases[] = {
      {R"({"id":1,"cmd":"app_version","args":{}})", 1, "app_version", "{}", ""},
      {R"({"cmd":"x","id":2.5})", 2.5, "x", "{}", ""},
      // A lone surrogate from the page is read as U+FFFD, in arguments and in the name alike.
      {R"({"id":3,"cmd":"notify_attention","args":{"title":"\ud800","body":"x"}})", 3, "notify_attention",
       "{\"title\":\"\uFFFD\",\"body\":\"x\"}", ""},
      {R"({"id":4,"cmd":"a\udfffb","args":{}})", 4, "a\uFFFDb", "{}", ""},
      // What the shell cannot read still names its id, so the call gets its one answer, and the
      // answer says what is wrong.
      {R"({"id":5,"cmd":"app_version","cmd":"debug_info"})", 5, "", "",
       "malformed call: an object names the same key twice"},
      {R"({"id":5,"cmd":"x","args":{"a":1,"a":2}})", 5, "", "", "malformed call: an object names the same key twice"},
      {R"({"id":6,"args":{}})", 6, "", "", no_name},
      {deep_args(100000), 7, "", "", deep},
      {deep_args(513), 7, "", "", deep},
      {deep_args(510), 7, "app_version", "", ""},
      {R"({"args":[[[[1]]]],"id":8,"cmd":)", 8, "", "", broken},
      // Only the top level's "id" names the call: one inside the arguments is another value.
      {R"({"args":{"id":4},"cmd":)", std::nullopt, "", "", broken},
      {R"({"args":[{"id":4}],"cmd":)", std::nullopt, "", "", broken},
      {R"([{"id":4},)", std::nullopt, "", "", broken},
      {std::string("{\"id\":9,\"cmd\":\"x\"}\0junk", 23), 9, "", "", "malformed call: the message holds a NUL byte"},
      {R"({"id":9,"cmd":"x"} {"id":10})", 9, "", "", "malformed call: more bytes follow the JSON value"},
      {R"({"id":9,"cmd":"x"}])", 9, "", "", "malformed call: more bytes follow the JSON value"},
      {"\xEF\xBB\xBF{\"id\":9,\"cmd\":\"x\"}", 9, "", "", "malformed call: the message starts with a byte order mark"},
      {R"({"id":1e400,"cmd":"x"})", std::nullopt, "", "", "malformed call: a number is out of range"},
      {R"({"id":9,"cmd":"x","args":[-1e400]})", 9, "", "", "malformed call: a number is out of range"},
      {"{\"id\":9,\"cmd\":\"\xff\"}", 9, "", "", "malformed call: the message is not UTF-8"},
      {R"([{"id":10}])", std::nullopt, "", "", "malformed call: the message must be a JSON object"},
      {R"({"nested":{"id":11}})", std::nullopt, "", "", no_name},
      {R"({"id":"12","cmd":"x"})", std::nullopt, "x", "{}", ""},
      {"not json", std::nullopt, "", "", broken},
      {"", std::nullopt, "", "", broken},
      // Members are counted before anything is built: the call's own three, "args", "paths" and
      // its entries; one entry past the limit refuses the call, with its id.
      {join_call(cv::kMaxBridgeMembers - 4), 13, "plugin:path|join", "", ""},
      {join_call(cv::kMaxBridgeMembers - 3), 13, "", "",
       "malformed call: the message holds more than 100000 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 60)));
    cv::BridgeRequest r = cv::read_bridge_request(c.text);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.cmd, c.cmd);
    EXPECT_EQ(r.error, c.error);
    if (!c.cmd.empty() && !c.args.empty()) {
      EXPECT_EQ(cv::dump_compact(r.args), c.args);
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
