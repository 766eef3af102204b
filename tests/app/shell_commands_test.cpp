#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cv/app/autostart.hpp"
#include "cv/app/shell_commands.hpp"
#include "cv/core/fs.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "../time_scale.hpp"
#include "env_fixture.hpp"

namespace {

using namespace cv::app;

class ShellCommands : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    deps_.version = "0.3.23";
    deps_.keep_awake = &keep_;
    // The desktop's notification service is outside the program: record what
    // would be sent and answer as the service would.
    deps_.notify = [this](const std::string& title, const std::string& body) {
      sent_.push_back({title, body});
      return accept_;
    };
    register_settings_commands(d_, deps_);
    register_info_commands(d_, deps_);
  }

  cv::Reply call(const std::string& name, cv::Json args = cv::Json::object()) {
    cv::Reply reply = cv::Reply::failure("<no answer>");
    int answers = 0;
    bool handled = d_.dispatch(cv::Invocation{name, std::move(args), "main"}, [&](cv::Reply r) {
      reply = std::move(r);
      ++answers;
    });
    EXPECT_TRUE(handled) << name;
    EXPECT_EQ(answers, 1) << name;
    return reply;
  }

  std::optional<std::string> prefs_file() { return cv::read_file(state_ / "desktop.json"); }

  cv::Dispatcher d_;
  KeepAwake keep_;
  ShellCommandDeps deps_;
  std::vector<std::pair<std::string, std::string>> sent_;
  bool accept_ = true;
};

TEST_F(ShellCommands, ArgumentErrorsCarryTheExactTextAndChangeNothing) {
  struct Case {
    const char* command;
    cv::Json args;
    std::string error;
  };
  const Case cases[] = {
      {"set_keep_awake", cv::Json::object(),
       "invalid args `enabled` for command `set_keep_awake`: command set_keep_awake missing "
       "required key enabled"},
      {"set_keep_awake", {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_keep_awake`: invalid type: null, expected a "
       "boolean"},
      {"set_autostart", {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"notify_attention", {{"title", "t"}},
       "invalid args `body` for command `notify_attention`: command notify_attention missing "
       "required key body"},
  };
  for (const auto& c : cases) {
    cv::Reply r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(prefs_file(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(autostart_file(kProductName)));
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(get_keep_awake(keep_));
}

TEST_F(ShellCommands, KeepAwakeIsHeldOnceAndSaved) {
  EXPECT_EQ(call("set_keep_awake", {{"enabled", true}}).value, true);
  EXPECT_EQ(call("set_keep_awake", {{"enabled", true}, {"extra", 1}}).value, true);
  EXPECT_EQ(call("get_keep_awake").value, true);
  ASSERT_TRUE(prefs_file());
  EXPECT_NE(prefs_file()->find("\"keep_awake\":true"), std::string::npos) << *prefs_file();

  EXPECT_EQ(call("set_keep_awake", {{"enabled", false}}).value, false);
  EXPECT_EQ(call("get_keep_awake").value, false);
  EXPECT_FALSE(cv::read_prefs().keep_awake);

  // Exit drops the guard in memory only.
  call("set_keep_awake", {{"enabled", true}});
  release_keep_awake(keep_);
  EXPECT_EQ(call("get_keep_awake").value, false);
  EXPECT_TRUE(cv::read_prefs().keep_awake);
}

TEST_F(ShellCommands, AutostartAnswersWhatIsOnDisk) {
  EXPECT_EQ(call("get_autostart").value, false);
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value, false);
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).value, true);
  EXPECT_EQ(cv::read_file(autostart_file(kProductName)),
            autostart_entry(kProductName, cv::current_exe_string()));
  EXPECT_EQ(call("get_autostart").value, true);
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value, false);
  EXPECT_FALSE(std::filesystem::exists(autostart_file(kProductName)));

  // A folder that cannot be written: the page learns the entry is off.
  std::filesystem::remove_all(home_ / ".config" / "autostart");
  std::ofstream(home_ / ".config" / "autostart") << "x";
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).value, false);
}

TEST_F(ShellCommands, NotifyAttentionHandsOnTitleAndBody) {
  EXPECT_EQ(call("notify_attention", {{"title", "任务完成"}, {"body", ""}}).value, true);
  EXPECT_EQ(call("notify_attention", {{"title", ""}, {"body", "b"}}).value, true);
  accept_ = false;
  EXPECT_EQ(call("notify_attention", {{"title", "x"}, {"body", "y"}}).value, false);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"任务完成", ""}, {"", "b"}, {"x", "y"}};
  EXPECT_EQ(sent_, expected);
  EXPECT_EQ(call("attention_request_permission").value, true);
}

// A page picks how long the texts are; the notification gets them cut as a message box's title and
// text are, between characters.
TEST_F(ShellCommands, NotifyAttentionCutsTitleAndBodyToWhatAPersonReads) {
  const std::string zhong = "\xE4\xB8\xAD";
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string title, body, sent_title, sent_body;
  } cases[] = {
      {repeat(zhong, 200), repeat(zhong, 4000), repeat(zhong, 200), repeat(zhong, 4000)},
      {repeat(zhong, 201), repeat(zhong, 4001), repeat(zhong, 200) + "\u2026", repeat(zhong, 4000) + "\u2026"},
      {std::string(40 << 20, 't'), std::string(40 << 20, 'b'), std::string(200, 't') + "\u2026",
       std::string(4000, 'b') + "\u2026"},
  };
  for (const Case& c : cases) {
    sent_.clear();
    EXPECT_EQ(call("notify_attention", {{"title", c.title}, {"body", c.body}}).value, true);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].first, c.sent_title);
    EXPECT_EQ(sent_[0].second, c.sent_body);
  }
}

TEST_F(ShellCommands, WorkspaceIsReadAfresh) {
  // No workspace set: the default folder is made.
  EXPECT_EQ(call("get_workspace").value, (home_ / "Corvane").string());
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "Corvane"));
  // A chosen folder that no longer exists comes back unchanged.
  cv::update_prefs([](cv::DesktopPrefs& p) { p.workspace = "/nowhere/gone"; });
  EXPECT_EQ(call("get_workspace").value, "/nowhere/gone");
}

TEST_F(ShellCommands, NamesMatchExactly) {
  for (const char* name : {"App_version", "app_version ", " app_version", "appversion", ""}) {
    EXPECT_FALSE(d_.dispatch(cv::Invocation{name, cv::Json::object(), "main"},
                             [](cv::Reply) { ADD_FAILURE() << "answered"; }))
        << '"' << name << '"';
  }
}

// "debug_info" from the real sources: no unit installed, so the default data
// directory; the pending-update marker as the self-update's check leaves it.
TEST_F(ShellCommands, DebugInfoRecord) {
  // The user id comes from `id`; as root the shell would take the system paths.
  auto bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "id") << "#!/bin/sh\necho 1000\n";
  std::filesystem::permissions(bin / "id", std::filesystem::perms::owner_all);
  std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);

  cv::Dispatcher d;
  deps_.debug = debug_info_sources("0.3.23");
  register_info_commands(d, deps_);
  auto debug_info = [&] {
    auto answered = std::make_shared<std::promise<cv::Reply>>();
    auto reply = answered->get_future();
    d.dispatch(cv::Invocation{"debug_info", cv::Json::object(), "main"},
               [answered](cv::Reply r) { answered->set_value(std::move(r)); });
    if (reply.wait_for(test_time::deadline(std::chrono::seconds(10))) != std::future_status::ready) {
      ADD_FAILURE() << "debug_info did not answer";
      return std::string();
    }
    cv::Reply r = reply.get();
    EXPECT_TRUE(r.ok) << r.error;
    return cv::dump_compact(r.value);
  };
  auto head = "{\"version\":\"0.3.23\",\"dataDir\":" + cv::Json((home_ / ".corvane_data").string()).dump() +
              ",\"workspace\":" + cv::Json((home_ / "Corvane").string()).dump() +
              ",\"exePath\":" + cv::Json(cv::current_exe_string()).dump() + ",\"legacyInstalls\":[]";

  EXPECT_EQ(debug_info(), head + ",\"pendingUpdate\":null}");

  // An update to a newer version that did not take effect stays reported.
  auto marker = state_ / "pending-update.json";
  std::filesystem::create_directories(state_);
  std::ofstream(marker) << R"({"at": 1700000000000, "version": "0.3.24", "exe": "/opt/old/corvane-desktop"})";
  EXPECT_EQ(debug_info(),
            head + ",\"pendingUpdate\":{\"version\":\"0.3.24\",\"exe\":\"/opt/old/corvane-desktop\","
                   "\"at\":1700000000000}}");
  EXPECT_TRUE(std::filesystem::exists(marker));

  // One that did take effect is removed.
  std::ofstream(marker) << R"({"version": "0.3.23", "exe": "/x", "at": 1})";
  EXPECT_EQ(debug_info(), head + ",\"pendingUpdate\":null}");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A source that does not answer (the unit's data directory over a bus that
// never replies) holds neither the caller nor the other commands: the record
// comes later, complete.
TEST_F(ShellCommands, DebugInfoNeverHoldsTheCaller) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  cv::Dispatcher d;
  deps_.debug.data_dir = [released] {
    released.wait_for(std::chrono::seconds(10));
    return std::string("/data");
  };
  register_info_commands(d, deps_);
  auto answered = std::make_shared<std::promise<cv::Reply>>();
  auto reply = answered->get_future();
  const auto t0 = std::chrono::steady_clock::now();
  d.dispatch(cv::Invocation{"debug_info", cv::Json::object(), "main"},
             [answered](cv::Reply r) { answered->set_value(std::move(r)); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(call("app_version").value, cv::Json("0.3.23"));
  release->set_value();
  ASSERT_EQ(reply.wait_for(test_time::deadline(std::chrono::seconds(10))), std::future_status::ready);
  EXPECT_EQ(reply.get().value["dataDir"], cv::Json("/data"));
}

}  // namespace
