/*
 * Tests the six local-files commands through a Dispatcher, using a Dialogs stub that only counts
 * how often it is asked. call() dispatches an Invocation and blocks on a promise until the reply
 * callback fires, within a time-scaled deadline. The cases cover scanning then reading a file,
 * argument and base64 errors, and a check that a call which cannot succeed opens no dialog.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cv/core/dispatch.hpp"
#include "cv/local_files/commands.hpp"
#include "cv/local_files/scan.hpp"
#include "fixture.hpp"
#include "../time_scale.hpp"

using lf_test::TempTree;

namespace {

// Registration needs a dialog component; these commands must never reach it.
struct NoDialogs : cv::local_files::Dialogs {
  // Counts every dialog request, so a test can prove that none was made.
  int asked = 0;
  void pick_folder(cv::local_files::DialogCallback) override { ++asked; }
  void save_file(const std::string&, cv::local_files::DialogCallback) override { ++asked; }
};

class LocalFilesCommands : public ::testing::Test {
 protected:
  // The third argument is the hook given the chosen workspace; here it does nothing.
  LocalFilesCommands() { cv::register_local_files_commands(dispatcher, dialogs, [](const std::string&) {}); }

  cv::Reply call(const std::string& command, cv::Json args) {
    // The callback holds the promise through a shared_ptr, so the promise stays alive even if the
    // reply arrives after call has returned.
    auto promise = std::make_shared<std::promise<cv::Reply>>();
    auto future = promise->get_future();
    bool known = dispatcher.dispatch(cv::Invocation{command, std::move(args), "main"},
                                     [promise](cv::Reply r) { promise->set_value(std::move(r)); });
    // dispatch returns false for a command name that is not registered.
    EXPECT_TRUE(known) << command;
    EXPECT_EQ(future.wait_for(test_time::deadline(std::chrono::seconds(30))), std::future_status::ready) << command;
    return future.get();
  }

  NoDialogs dialogs;
  cv::Dispatcher dispatcher;
};

TEST_F(LocalFilesCommands, AllSixAreRegistered) {
  for (const char* name : {"pick_folder", "pick_folder_path", "save_download_file", "clipboard_paths",
                           "scan_local_paths", "read_local_file"})
    EXPECT_TRUE(dispatcher.handles(name)) << name;
}

TEST_F(LocalFilesCommands, ScanThenReadThroughTheDispatcher) {
  TempTree t;
  t.file("p/a.txt", "hi");
  // The path that does not exist adds no entry to files or dirs, and skipped stays 0. Paths in
  // files are given relative to the scanned root.
  cv::Reply scanned = call("scan_local_paths", {{"paths", {t.at("p"), t.at("nothing")}}});
  ASSERT_TRUE(scanned.ok) << scanned.error;
  EXPECT_EQ(cv::dump_compact(scanned.value),
            R"({"files":[{"path":"p/a.txt","abs":")" + t.at("p/a.txt") + R"(","size":2}],"dirs":[],"skipped":0})");

  cv::Reply read = call("read_local_file", {{"path", t.at("p/a.txt")}});
  ASSERT_TRUE(read.ok) << read.error;
  // The file content comes back base64-encoded: "hi" is "aGk=".
  EXPECT_EQ(read.value, "aGk=");

  cv::Reply refused = call("read_local_file", {{"path", t.at("p")}});
  EXPECT_FALSE(refused.ok);
  // A directory, even one that was scanned, is refused with kNotListed.
  EXPECT_EQ(refused.error, cv::local_files::kNotListed);

  cv::Reply clip = call("clipboard_paths", cv::Json::object());
  ASSERT_TRUE(clip.ok);
  EXPECT_EQ(cv::dump_compact(clip.value), "[]");
}

TEST_F(LocalFilesCommands, BadArgumentsAndBadBase64AreRejectedBeforeAnyWork) {
  struct Case {
    const char* command;
    cv::Json args;
    std::string error;
  };
  // Argument errors name both the key and the command. A bad base64 text, or a name containing a
  // NUL, is refused with its own message.
  const Case cases[] = {
      {"scan_local_paths", cv::Json::object(),
       "invalid args `paths` for command `scan_local_paths`: command scan_local_paths missing required key paths"},
      {"read_local_file", {{"path", 5}},
       "invalid args `path` for command `read_local_file`: invalid type: integer `5`, expected a string"},
      {"save_download_file", {{"name", "a.txt"}},
       "invalid args `base64` for command `save_download_file`: command save_download_file missing required key "
       "base64"},
      {"save_download_file", {{"name", "a.txt"}, {"base64", "QU-D"}}, "非法的 base64 字符：-"},
      {"save_download_file", {{"name", std::string("evil\0.txt", 9)}, {"base64", "QUJD"}},
       "文件名包含空字符（NUL），无法保存"},
      {"save_download_file", {{"name", std::string("\0", 1)}, {"base64", "QUJD"}}, "文件名包含空字符（NUL），无法保存"},
  };
  for (const auto& c : cases) {
    cv::Reply r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error, c.error);
  }
  // None of these failing calls may reach a dialog.
  EXPECT_EQ(dialogs.asked, 0) << "no dialog for a call that cannot succeed";
}

}  // namespace
