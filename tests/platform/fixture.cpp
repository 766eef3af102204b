/*
 * Backs the shared test application with process-wide state: a page table and a report list, both
 * guarded by g_mutex, and a dispatcher holding the test commands. AppEnvironment initializes the
 * platform once in a fresh temporary data directory, then installs the dispatcher, the grant check
 * and serve, and removes the directory after all tests. Pages load through serve and answer
 * through "report", which appends to g_reports; tests read those back with reports() or
 * wait_report() while pump_until spins the default GLib main context. main sends any "--child-"
 * first argument to child_main before gtest starts, so processes spawned from self_exe() never run
 * the suite.
 */
#include "fixture.hpp"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "cv/config/context.hpp"
#include "../time_scale.hpp"

namespace test {
namespace {

std::mutex g_mutex;
std::map<std::string, std::string> g_pages;
std::vector<cv::Json> g_reports;
cv::Dispatcher g_dispatcher;
std::string g_exe;

// Strips the origin prefix and any query or fragment, so "<origin>/values.html?x#y" looks up
// "/values.html"; the url must start with kOrigin. An empty path or "/" maps to "/index.html", and
// an unknown path gets a 404 "missing <path>". on_serve runs before the lock is taken.
cv::platform::AssetResponse serve(const std::string& url) {
  if (on_serve) on_serve(url);
  std::string path = url.substr(std::string(cv::platform::kOrigin).size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  std::lock_guard lock(g_mutex);
  auto it = g_pages.find(path);
  if (it == g_pages.end()) return {404, "text/plain", {}, "missing " + path};
  return {200, "text/html", {{"Access-Control-Allow-Origin", std::string(cv::platform::kOrigin)}}, it->second};
}

// The application's real grant, as the shell installs it.
bool granted(std::string_view name, const cv::platform::CallSource& source) {
  // Built once on first use; a name is granted when resolve_access yields a non-empty result for
  // that window, webview and page origin.
  static const cv::config::CommandAccessAuthority authority{{}, cv::config::resolved_grant(), {}, {}, {}, false};
  return !authority.resolve_access(name, source.window, source.webview, cv::config::PageOrigin{source.local, source.url})
              .empty();
}

void register_commands() {
  using cv::Invocation;
  using cv::Reply;
  using cv::RunOn;
  g_dispatcher.add("report", RunOn::main, [](const Invocation& inv) {
    // Stores the page's arguments plus the calling window, appended under g_mutex because
    // reports() copies the list from test code.
    cv::Json r = inv.args;
    r["window"] = inv.window;
    std::lock_guard lock(g_mutex);
    g_reports.push_back(r);
    return Reply::success(true);
  });
  g_dispatcher.add("echo", RunOn::main, [](const Invocation& inv) {
    return Reply::success(cv::Json{{"args", inv.args}, {"window", inv.window}});
  });
  // RunOn::async runs this handler off the main thread, so it touches no shared test state.
  g_dispatcher.add("echo_async", RunOn::async, [](const Invocation& inv) {
    return Reply::success(cv::Json{{"text", cv::arg<std::string>(inv, "text")}});
  });
  // The fixed non-ASCII text with escaped quotes is compared exactly by tests that check the
  // rejected promise.
  g_dispatcher.add("fails", RunOn::main, [](const Invocation&) { return Reply::failure("磁盘已满：\"x\""); });
  g_dispatcher.add("slow", RunOn::async, [](const Invocation&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    slow_finished++;
    return Reply::success("late");
  });
  // Answers "late" once the test lets it go, so the page that called can go away first.
  g_dispatcher.add("held", RunOn::async, [](const Invocation&) {
    // Polls every 5 ms until release_held is set or a scaled 60 s deadline passes, then answers
    // either way so a stuck test cannot hang forever.
    auto end = std::chrono::steady_clock::now() + test_time::deadline(std::chrono::seconds(60));
    while (!release_held && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held_finished++;
    return Reply::success("late");
  });
  // Takes its text whole, as the notification does; a request past 8 MiB it can only refuse.
  g_dispatcher.add("bounded", RunOn::main, [](const Invocation& inv) {
    return Reply::success(cv::arg<std::string>(inv, "text").size());
  });
  // 8 << 20 is 8388608 bytes; larger requests are refused with "past the bound" before the handler
  // sees them.
  g_dispatcher.bound("bounded", {8 << 20, "past the bound"});
  g_dispatcher.add("ready", RunOn::main, [](const Invocation& inv) {
    if (on_ready) on_ready(inv);
    return Reply::success(nullptr);
  });
}

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-platform-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the created directory's path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cv::platform::AppOptions options;
    options.data_dir = dir_ / "webdata";
    options.version = "9.8.7";
    options.app_name = "platform-test";
    options.identifier = "com.corvane.platform-test";
    // init must succeed before the dispatcher, grant check and asset server are installed;
    // g_dispatcher lives for the whole process, so its address stays valid.
    auto status = cv::platform::init(options);
    ASSERT_TRUE(status.ok()) << status.error();
    register_commands();
    cv::platform::set_dispatcher(&g_dispatcher);
    cv::platform::set_grant_check(granted);
    cv::platform::set_asset_server(serve);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::function<void(const cv::Invocation&)> on_ready;
std::function<void(const std::string& url)> on_serve;
std::atomic<int> slow_finished{0};
std::atomic<bool> release_held{false};
std::atomic<int> held_finished{0};

void set_page(const std::string& path, const std::string& html) {
  std::lock_guard lock(g_mutex);
  g_pages[path] = html;
}

std::vector<cv::Json> reports() {
  std::lock_guard lock(g_mutex);
  return g_reports;
}

bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
  // The timeout is scaled by test_time::deadline. pred is tested before the clock, so a predicate
  // that already holds returns true even with a zero timeout.
  auto end = std::chrono::steady_clock::now() + test_time::deadline(std::chrono::milliseconds(timeout_ms));
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A non-blocking iteration; when nothing was dispatched the loop sleeps 2 ms instead of
    // spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The extra 1000 ms gives the outer deadline slack so it does not cut the wait short; the result
  // is ignored.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
}

cv::Json wait_report(const std::string& name, int timeout_ms) {
  cv::Json found;
  pump_until(
      [&] {
        // Scans in arrival order, so the earliest report for that page wins; found stays null on
        // time-out.
        for (const auto& r : reports())
          if (r.value("page", "") == name) {
            found = r;
            return true;
          }
        return false;
      },
      timeout_ms);
  return found;
}

cv::platform::Window open(const std::string& label, const std::string& page, const std::string& init_script) {
  cv::platform::WindowSpec spec;
  spec.label = label;
  spec.page = page;
  spec.title = label;
  spec.inner_size = {320, 240};
  spec.init_script = init_script;
  auto w = cv::platform::create_window(spec);
  // A failed window is a non-fatal test failure, and the caller receives a default-constructed
  // Window.
  EXPECT_TRUE(w.ok()) << w.error();
  return w.ok() ? w.value() : cv::platform::Window{};
}

std::string self_exe() { return g_exe; }

}  // namespace test

int child_main(int argc, char** argv);  // instance_test.cpp

int main(int argc, char** argv) {
  // Resolved before anything else, so self_exe() is valid in both the test and child paths.
  test::g_exe = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc > 1 && std::string(argv[1]).rfind("--child-", 0) == 0) return child_main(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new test::AppEnvironment);
  return RUN_ALL_TESTS();
}
