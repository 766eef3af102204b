// Drives the real file choosers through the command dispatcher. Runs under its own Xvfb and
// session bus; xdotool plays the user.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cv/core/dispatch.hpp"
#include "cv/core/shell.hpp"
#include "cv/local_files/commands.hpp"
#include "cv/local_files/gtk_dialogs.hpp"
#include "cv/state/prefs.hpp"
#include "fixture.hpp"
#include "../time_scale.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "cv-lf-dialog-test";
std::atomic<bool> g_loop_ended{false};
// Set when the command under test has answered: its dialogs have given their response by then.
std::atomic<bool> g_answered{false};
lf_test::TempTree* g_home = nullptr;

// Runs a program with an argument vector; its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  // Everything the child needs is built before forking: in a threaded process the child may not
  // allocate (another thread may have held the allocator's lock at the fork).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The visible dialog windows of this process (private display: nothing else is there).
std::vector<std::string> dialog_windows() {
  auto [rc, out] = run({"timeout", "10", "xdotool", "search", "--onlyvisible", "--class", kProgram});
  std::vector<std::string> ids;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    if (nl > pos) ids.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return ids;
}

// Waits until `count` dialog windows are visible and focuses the newest one.
std::string focus_dialog(std::size_t count = 1) {
  auto deadline = std::chrono::steady_clock::now() + test_time::deadline(60s);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ids = dialog_windows();
    if (ids.size() >= count) {
      run({"timeout", "10", "xdotool", "windowfocus", "--sync", ids.back()});
      std::this_thread::sleep_for(300ms);  // let the chooser settle its own focus
      return ids.back();
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

void keys(const std::vector<std::string>& k) {
  std::vector<std::string> argv = {"timeout", "10", "xdotool", "key", "--clearmodifiers", "--delay", "50"};
  argv.insert(argv.end(), k.begin(), k.end());
  run(argv);
}

void type(const std::string& text) { run({"timeout", "10", "xdotool", "type", "--delay", "20", text}); }

// Presses `key` on the newest dialog until none is left: a key sent while a dialog is still
// settling can be lost, and a lost key would leave GTK's own question loop waiting forever.
void press_until_gone(const std::string& key) {
  for (int i = 0; i < 15; ++i) {
    auto ids = dialog_windows();
    if (ids.empty() || g_answered) return;
    run({"timeout", "10", "xdotool", "windowfocus", "--sync", ids.back()});
    keys({key});
    std::this_thread::sleep_for(700ms);
  }
  ADD_FAILURE() << "dialogs did not close on " << key;
}

struct Outcome {
  std::mutex mutex;
  std::optional<cv::Reply> reply;
  std::chrono::steady_clock::time_point at;
};

struct Answer {
  std::optional<cv::Reply> reply;
  std::chrono::steady_clock::time_point at;
};

// Calls a command the way the page bridge does and keeps the main loop running until it answers;
// `user` acts on the dialogs meanwhile from another thread, as a person would.
Answer call(const cv::Dispatcher& d, const std::string& command, cv::Json args,
            const std::function<void()>& user = {}) {
  auto outcome = std::make_shared<Outcome>();
  g_answered = false;
  d.dispatch(cv::Invocation{command, std::move(args), "main"}, [outcome](cv::Reply r) {
    std::lock_guard lock(outcome->mutex);
    outcome->reply = std::move(r);
    outcome->at = std::chrono::steady_clock::now();
    g_answered = true;
    g_main_context_wakeup(nullptr);
  });
  std::atomic<bool> acted{false};
  std::thread actor([&] {
    if (user) user();
    acted = true;
  });
  // The main loop keeps running until the person is done too: a dialog that answered still has to
  // be unmapped, and the actor waits to see it go.
  auto deadline = std::chrono::steady_clock::now() + test_time::deadline(120s);
  for (;;) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->reply && acted) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  actor.join();
  // Let a closing dialog go away before the next case looks for windows.
  auto settle = std::chrono::steady_clock::now() + test_time::deadline(10s);
  for (int i = 0; i < 30 || (!dialog_windows().empty() && std::chrono::steady_clock::now() < settle); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(outcome->mutex);
  return Answer{outcome->reply, outcome->at};
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string prefs_path() { return g_home->at("state/desktop.json"); }

// Chooses a folder by typing its path into the chooser's location bar.
void choose_folder(const std::string& folder) {
  ASSERT_FALSE(focus_dialog().empty()) << "no folder chooser appeared";
  keys({"ctrl+l"});
  type(folder);
  press_until_gone("Return");
}

class LocalFilesDialogs : public ::testing::Test {
 protected:
  // The hook runs on the command's worker thread, which may outlive the case that started it:
  // it writes into state it shares, never into the fixture.
  struct Hooks {
    std::mutex mutex;
    std::vector<std::string> workspaces;
    std::chrono::steady_clock::time_point done;
  };

  LocalFilesDialogs() {
    cv::register_local_files_commands(dispatcher, dialogs, [hooks = hooks](const std::string& w) {
      std::this_thread::sleep_for(300ms);  // a unit restart takes a while; the answer must wait
      std::lock_guard lock(hooks->mutex);
      hooks->workspaces.push_back(w);
      hooks->done = std::chrono::steady_clock::now();
    });
    fs::remove(prefs_path());
  }
  ~LocalFilesDialogs() override { (void)::chdir(g_home->root().c_str()); }

  std::vector<std::string> hook_calls() {
    std::lock_guard lock(hooks->mutex);
    return hooks->workspaces;
  }
  std::chrono::steady_clock::time_point hook_done() {
    std::lock_guard lock(hooks->mutex);
    return hooks->done;
  }

  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  cv::local_files::GtkDialogs dialogs;
  cv::Dispatcher dispatcher;
  lf_test::TempTree tree;
};

TEST_F(LocalFilesDialogs, PickFolderStoresTheWorkspaceThenAnswersAfterTheHook) {
  struct Case {
    std::optional<std::string> before;
    std::string after_rest;  // desktop.json after "workspace"
  };
  const Case cases[] = {
      {std::nullopt, R"("keep_awake":false,"bubble_visible":true,"bubble_x":null,"bubble_y":null})"},
      {"{not json", R"("keep_awake":false,"bubble_visible":true,"bubble_x":null,"bubble_y":null})"},
      {R"({"workspace":"/old","keep_awake":true,"bubble_visible":false,"bubble_x":7,"bubble_y":-3})",
       R"("keep_awake":true,"bubble_visible":false,"bubble_x":7,"bubble_y":-3})"},
  };
  std::string target = tree.dir("new workspace");
  std::size_t calls = 0;
  for (const auto& c : cases) {
    fs::create_directories(g_home->at("state"));
    if (c.before) std::ofstream(prefs_path(), std::ios::binary) << *c.before;
    Answer a = call(dispatcher, "pick_folder", cv::Json::object(), [&] { choose_folder(target); });
    ASSERT_TRUE(a.reply) << "no answer";
    ASSERT_TRUE(a.reply->ok) << a.reply->error;
    EXPECT_EQ(a.reply->value, target);
    EXPECT_EQ(file_text(prefs_path()), R"({"workspace":)" + cv::Json(target).dump() + "," + c.after_rest);
    auto hooks = hook_calls();
    ASSERT_EQ(hooks.size(), ++calls);
    EXPECT_EQ(hooks.back(), target);
    EXPECT_LE(hook_done(), a.at) << "answered before the workspace change finished";
  }
}

TEST_F(LocalFilesDialogs, PickFolderPathOnlyAnswers) {
  std::string target = tree.dir("elsewhere");
  Answer a = call(dispatcher, "pick_folder_path", cv::Json::object(), [&] { choose_folder(target); });
  ASSERT_TRUE(a.reply && a.reply->ok);
  EXPECT_EQ(a.reply->value, target);
  EXPECT_FALSE(fs::exists(prefs_path()));
  EXPECT_TRUE(hook_calls().empty());
}

TEST_F(LocalFilesDialogs, CancelAnswersNullAndChangesNothing) {
  std::string before = R"({"workspace":"/kept","keep_awake":false,"bubble_visible":true,"bubble_x":null,"bubble_y":null})";
  fs::create_directories(g_home->at("state"));
  std::ofstream(prefs_path(), std::ios::binary) << before;
  ASSERT_EQ(::chdir(tree.dir("cwd").c_str()), 0);
  const std::pair<std::string, cv::Json> calls[] = {
      {"pick_folder", cv::Json::object()},
      {"pick_folder_path", cv::Json::object()},
      {"save_download_file", {{"name", "never.bin"}, {"base64", "QUJD"}}},
  };
  for (const auto& [command, args] : calls) {
    Answer a = call(dispatcher, command, args, [] {
      ASSERT_FALSE(focus_dialog().empty());
      press_until_gone("Escape");
    });
    ASSERT_TRUE(a.reply) << command;
    EXPECT_TRUE(a.reply->ok) << a.reply->error;
    EXPECT_TRUE(a.reply->value.is_null()) << command << ": " << a.reply->value.dump();
  }
  EXPECT_EQ(file_text(prefs_path()), before);
  EXPECT_TRUE(hook_calls().empty());
  EXPECT_TRUE(fs::is_empty(tree.at("cwd"))) << "a cancelled save wrote a file";
}

TEST_F(LocalFilesDialogs, SaveWritesExactlyTheDecodedBytesUnderTheSuggestedName) {
  std::string folder = tree.dir("downloads");
  ASSERT_EQ(::chdir(folder.c_str()), 0);  // the chooser opens here
  std::string bytes("PK\x03\x04\0\xff binary\n\r\0", 16);
  std::string encoded = "UEsDBAD/IGJp\r\nbmFyeQoNAA";  // line break inside, no padding
  Answer a = call(dispatcher, "save_download_file", {{"name", "../../outside/report.zip"}, {"base64", encoded}},
                  [] {
                    ASSERT_FALSE(focus_dialog().empty());
                    press_until_gone("Return");
                  });
  ASSERT_TRUE(a.reply && a.reply->ok) << (a.reply ? a.reply->error : "no answer");
  EXPECT_EQ(a.reply->value, folder + "/report.zip");
  EXPECT_EQ(file_text(folder + "/report.zip"), bytes);
  EXPECT_FALSE(fs::exists(tree.at("outside")));
}

TEST_F(LocalFilesDialogs, SaveOverAnExistingFileAsksThenReplacesItWhole) {
  std::string folder = tree.dir("again");
  std::string existing = tree.file("again/data.txt", "a much longer earlier content");
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  bool asked = false;
  Answer a = call(dispatcher, "save_download_file", {{"name", "data.txt"}, {"base64", "bmV3"}}, [&] {
    ASSERT_FALSE(focus_dialog().empty());
    // Press again only when the first press was surely lost, or the second would answer the question.
    for (int i = 0; i < 3 && !asked; ++i) {
      keys({"Return"});
      for (int w = 0; w < 80 && !asked; ++w) {
        std::this_thread::sleep_for(100ms);
        asked = dialog_windows().size() >= 2;  // the replace question
      }
    }
    EXPECT_EQ(file_text(existing), "a much longer earlier content") << "written before the user agreed";
    press_until_gone("Return");
  });
  EXPECT_TRUE(asked);
  ASSERT_TRUE(a.reply && a.reply->ok) << (a.reply ? a.reply->error : "no answer");
  EXPECT_EQ(a.reply->value, existing);
  EXPECT_EQ(file_text(existing), "new");
}

TEST_F(LocalFilesDialogs, SaveAnswersTheWriteErrorAndBadBase64OpensNoDialog) {
  Answer bad = call(dispatcher, "save_download_file", {{"name", "x"}, {"base64", "QU JD\x0b"}});
  ASSERT_TRUE(bad.reply);
  EXPECT_EQ(bad.reply->error, "非法的 base64 字符：\x0b");
  EXPECT_TRUE(dialog_windows().empty());

  // A device is refused whoever runs the test (root too), before a byte is written.
  ASSERT_EQ(::chdir("/dev"), 0);
  Answer full = call(dispatcher, "save_download_file", {{"name", "full"}, {"base64", "QUJD"}}, [] {
    ASSERT_FALSE(focus_dialog().empty());
    press_until_gone("Return");
  });
  ASSERT_TRUE(full.reply);
  EXPECT_FALSE(full.reply->ok);
  EXPECT_EQ(full.reply->error, "写入失败：目标不是普通文件（管道、设备或文件夹），未写入");
}

TEST_F(LocalFilesDialogs, NoMainLoopMeansNoDialogAndANullAnswer) {
  g_loop_ended = true;
  Answer a = call(dispatcher, "pick_folder", cv::Json::object());
  g_loop_ended = false;
  ASSERT_TRUE(a.reply && a.reply->ok);
  EXPECT_TRUE(a.reply->value.is_null());
  EXPECT_TRUE(hook_calls().empty());
  EXPECT_FALSE(fs::exists(prefs_path()));
}

}  // namespace

int main(int argc, char** argv) {
  lf_test::TempTree home;
  g_home = &home;
  ::setenv("HOME", home.root().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.dir(".config").c_str(), 1);
  ::setenv("CORVANE_STATE_DIR", home.at("state").c_str(), 1);
  ::unsetenv("GTK_USE_PORTAL");
  // The test desktop's chooser settings: start in the working folder rather than "Recent", where
  // a typed location cannot be accepted.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  g_set_prgname(kProgram);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  {
    GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
    g_settings_set_string(chooser, "startup-mode", "cwd");
    g_object_unref(chooser);
  }
  cv::shell::Hooks hooks;
  hooks.post_main = [](std::function<void()> fn) {
    if (g_loop_ended) return false;
    auto* held = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  };
  cv::shell::install(hooks);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  g_home = nullptr;
  return rc;
}
