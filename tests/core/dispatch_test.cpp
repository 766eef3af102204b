/*
 * Checks cv::Dispatcher: registering handlers with add, how dispatch converts arguments and
 * reports errors, exact name matching, concurrency of async handlers and handler exceptions. Each
 * call's reply comes back through a Responder made by Answer, which may run on another thread, so
 * tests wait on Answer before reading the reply.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cv/core/dispatch.hpp"
#include "../time_scale.hpp"

namespace {

// Collects replies under its mutex and wakes any waiter; wait gives up after a scaled five-second
// deadline and then returns a failure reading "no answer", so a missing reply fails the test
// instead of hanging it.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  std::vector<cv::Reply> replies;
  cv::Responder responder() {
    return [this](cv::Reply r) {
      std::lock_guard l(m);
      replies.push_back(std::move(r));
      cv.notify_all();
    };
  }
  cv::Reply wait() {
    std::unique_lock l(m);
    cv.wait_for(l, test_time::deadline(std::chrono::seconds(5)), [&] { return !replies.empty(); });
    return replies.empty() ? cv::Reply::failure("no answer") : replies.front();
  }
};

// Four handlers covering a required bool, two required strings read in order, a string list run on
// the async path, and an optional JSON value.
cv::Dispatcher make() {
  cv::Dispatcher d;
  d.add("set_keep_awake", cv::RunOn::main,
        [](const cv::Invocation& c) { return cv::Reply::success(cv::arg<bool>(c, "enabled")); });
  d.add("notify_attention", cv::RunOn::main, [](const cv::Invocation& c) {
    auto title = cv::arg<std::string>(c, "title");
    auto body = cv::arg<std::string>(c, "body");
    return cv::Reply::success(title + "|" + body);
  });
  d.add("scan_local_paths", cv::RunOn::async, [](const cv::Invocation& c) {
    return cv::Reply::success(cv::arg<std::vector<std::string>>(c, "paths").size());
  });
  d.add("bubble_open_main", cv::RunOn::main,
        [](const cv::Invocation& c) { return cv::Reply::success(cv::opt_arg_json(c, "target")); });
  return d;
}

}  // namespace

TEST(Dispatch, ArgumentsAndErrors) {
  auto d = make();
  // Error texts name the argument and the command, then the conversion failure; keys a handler
  // does not read, like "extra", are ignored.
  struct Case {
    std::string command;
    cv::Json args;
    bool ok;
    cv::Json value;
    std::string error;
  } cases[] = {
      {"set_keep_awake", {{"enabled", true}, {"extra", 1}}, true, true, ""},
      {"set_keep_awake", cv::Json::object(), false, nullptr,
       "invalid args `enabled` for command `set_keep_awake`: command set_keep_awake missing required key enabled"},
      {"set_keep_awake", {{"enabled", "yes"}}, false, nullptr,
       "invalid args `enabled` for command `set_keep_awake`: invalid type: string \"yes\", expected a boolean"},
      {"set_keep_awake", {{"enabled", nullptr}}, false, nullptr,
       "invalid args `enabled` for command `set_keep_awake`: invalid type: null, expected a boolean"},
      // Arguments are taken in order: the first bad one is reported.
      {"notify_attention", {{"body", 3}}, false, nullptr,
       "invalid args `title` for command `notify_attention`: command notify_attention missing required key title"},
      {"notify_attention", {{"title", "t"}, {"body", ""}}, true, "t|", ""},
      {"bubble_open_main", cv::Json::object(), true, nullptr, ""},
      {"bubble_open_main", {{"target", nullptr}}, true, nullptr, ""},
      {"bubble_open_main", {{"target", {{"path", "/workspace"}}}}, true, {{"path", "/workspace"}}, ""},
      {"scan_local_paths", {{"paths", {"a", "b"}}}, true, 2, ""},
      {"scan_local_paths", {{"paths", {"a", 1}}}, false, nullptr,
       "invalid args `paths` for command `scan_local_paths`: invalid type: integer `1`, expected a string"},
      {"scan_local_paths", {{"paths", "a"}}, false, nullptr,
       "invalid args `paths` for command `scan_local_paths`: invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    Answer a;
    // dispatch returns true for a known command; the reply itself arrives through the responder,
    // possibly later.
    ASSERT_TRUE(d.dispatch({c.command, c.args, "main"}, a.responder()));
    auto r = a.wait();
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.value, c.value) << c.command;
    EXPECT_EQ(r.error, c.error) << c.command;
  }
}

TEST(Dispatch, NamesMatchExactly) {
  auto d = make();
  for (const char* name : {"Set_keep_awake", "set_keep_awake ", "", "set_keep"}) {
    Answer a;
    // An unknown name makes dispatch return false and the responder is never called, so replies
    // can be read here without the lock.
    EXPECT_FALSE(d.dispatch({name, cv::Json::object(), "main"}, a.responder())) << name;
    EXPECT_TRUE(a.replies.empty());
  }
}

TEST(Dispatch, AsyncCallsRunSideBySideAndAnswerOnce) {
  cv::Dispatcher d;
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  // Each call waits until both are inside the handler: only passes if they run concurrently.
  d.add("check_for_update", cv::RunOn::async, [&](const cv::Invocation&) {
    std::unique_lock l(m);
    ++waiting;
    cv.notify_all();
    // Run one after the other, the first call would wait out the deadline alone and answer "ran
    // alone".
    bool both = cv.wait_for(l, test_time::deadline(std::chrono::seconds(5)), [&] { return waiting >= 2; });
    return both ? cv::Reply::success(nullptr) : cv::Reply::failure("ran alone");
  });
  Answer a, b;
  d.dispatch({"check_for_update", cv::Json::object(), "main"}, a.responder());
  d.dispatch({"check_for_update", cv::Json::object(), "bubble"}, b.responder());
  EXPECT_TRUE(a.wait().ok);
  EXPECT_TRUE(b.wait().ok);
  // A second reply on a would mean the same call was answered twice.
  EXPECT_EQ(a.replies.size(), 1u);
}

TEST(Dispatch, HandlerExceptionBecomesTheErrorText) {
  cv::Dispatcher d;
  d.add("boom", cv::RunOn::main, [](const cv::Invocation&) -> cv::Reply { throw std::runtime_error("broken"); });
  Answer a;
  d.dispatch({"boom", cv::Json::object(), "main"}, a.responder());
  auto r = a.wait();
  EXPECT_FALSE(r.ok);
  // The exception's what() text becomes the error of a failure reply.
  EXPECT_EQ(r.error, "broken");
}
