// The views' web processes die (killed here): each window brings its own page back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "fixture.hpp"

namespace {

using cv::Json;

// The web processes this shell started.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses, so read from the last ')'.
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == getpid() && state != 'Z' && comm.rfind("WebKitWebProces", 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

std::size_t count_reports(const std::string& page) {
  std::size_t n = 0;
  for (const auto& r : test::reports())
    if (r.value("page", "") == page) ++n;
  return n;
}

Json last_report(const std::string& page) {
  Json found;
  for (const auto& r : test::reports())
    if (r.value("page", "") == page) found = r;
  return found;
}

// Reports once per document, after a call of its own was answered.
constexpr const char* kAlivePage = R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  if (!location.pathname.endsWith('bubble.html') && location.search === '') {
    location.replace('/index.html?moved');  // the console's own later address
    return;
  }
  const echoed = await s.core.invoke('echo', { text: 'alive' });
  s.core.invoke('report', { page: 'alive-' + echoed.window, href: location.href,
                            init: window.__TEST_INIT__ === undefined ? null : window.__TEST_INIT__ });
})();
</script>)HTML";

// Serves the reporting page to both windows; the check answers whether each page has loaded
// exactly n times since.
std::function<bool(std::size_t)> both_pages_loaded() {
  test::set_page("/index.html", kAlivePage);
  test::set_page("/bubble.html", kAlivePage);
  const std::size_t main_base = count_reports("alive-main"), bubble_base = count_reports("alive-bubble");
  return [=](std::size_t n) {
    return count_reports("alive-main") == main_base + n && count_reports("alive-bubble") == bubble_base + n;
  };
}

// Serves the reporting page to the bubble; the count says how often it has loaded since.
std::function<std::size_t()> bubble_loads() {
  test::set_page("/bubble.html", kAlivePage);
  const std::size_t base = count_reports("alive-bubble");
  return [base] { return count_reports("alive-bubble") - base; };
}

class LogCapture {
 public:
  LogCapture() {
    cv::platform::set_log([this](const std::string& line) { lines_.push_back(line); });
  }
  ~LogCapture() { cv::platform::set_log(nullptr); }
  bool has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
  std::string all() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

TEST(WebProcess, BothPagesComeBackWithTheirCurrentScriptsEachInItsOwnProcess) {
  LogCapture log;
  auto loads = both_pages_loaded();
  test::WindowGuard main(test::open("main", "index.html", "window.__TEST_INIT__ = 'first';"));
  test::WindowGuard bubble(test::open("bubble", "bubble.html", "window.__TEST_INIT__ = 'first';"));
  ASSERT_TRUE(test::pump_until([&] { return loads(1); }));
  ASSERT_EQ(web_processes().size(), 2u) << "each view has a web process of its own";
  // The keys change (as after a reset) before the crash: the pages come back with the new ones.
  ASSERT_TRUE(main->set_init_script("window.__TEST_INIT__ = 'second';").ok());
  ASSERT_TRUE(bubble->set_init_script("window.__TEST_INIT__ = 'second';").ok());

  auto killed_at = std::chrono::steady_clock::now();
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  ASSERT_TRUE(test::pump_until([&] { return loads(2); }, 30000))
      << "the pages did not come back\n" << log.all();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at).count();
  std::cout << "[ figure ] web process killed -> both pages answering again: " << ms << " ms\n";

  Json m = last_report("alive-main"), b = last_report("alive-bubble");
  EXPECT_EQ(m["href"], "corvane://localhost/index.html?moved");
  EXPECT_EQ(b["href"], "corvane://localhost/bubble.html");
  EXPECT_EQ(m["init"], "second");
  EXPECT_EQ(b["init"], "second");
  EXPECT_EQ(web_processes().size(), 2u) << "the pages came back each in its own process";
  EXPECT_TRUE(log.has("web view main: the web process crashed; reloading corvane://localhost/index.html?moved"))
      << log.all();
  EXPECT_TRUE(log.has("web view bubble: the web process crashed; reloading corvane://localhost/bubble.html"))
      << log.all();
}

TEST(WebProcess, ACrashLoopStopsReloadingAndSaysSo) {
  LogCapture log;
  auto loads = bubble_loads();
  test::WindowGuard bubble(test::open("bubble", "bubble.html"));
  ASSERT_TRUE(test::pump_until([&] { return loads() == 1; }));
  for (std::size_t round = 1; round <= 2; ++round) {
    for (pid_t pid : web_processes()) kill(pid, SIGKILL);
    ASSERT_TRUE(test::pump_until([&] { return loads() == round + 1; }, 30000))
        << "crash " << round << " was not recovered\n" << log.all();
  }
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  const std::string stopped =
      "web view bubble: the web process crashed (3 times within 30 s); the page is not reloaded again";
  ASSERT_TRUE(test::pump_until([&] { return log.has(stopped); }, 10000)) << log.all();
  test::pump_for(2000);
  EXPECT_EQ(loads(), 3u) << "the third crash within 30 s was reloaded";
  EXPECT_TRUE(web_processes().empty()) << "a new web process was started for a crash loop";
  // Something that loads the page on purpose (a reset) still brings it back.
  ASSERT_TRUE(bubble->reload().ok());
  EXPECT_TRUE(test::pump_until([&] { return loads() == 4; }, 30000));
}

TEST(WebProcess, TheUsersWishBringsPagesBackAfterACrashLoopAndTheCountStartsAgain) {
  LogCapture log;
  auto loads = both_pages_loaded();
  test::WindowGuard main(test::open("main", "index.html"));
  test::WindowGuard bubble(test::open("bubble", "bubble.html"));
  ASSERT_TRUE(test::pump_until([&] { return loads(1); }));
  // Pages that are shown are not reloaded by the wish.
  cv::platform::reload_pages_left_blank();
  test::pump_for(1000);
  ASSERT_TRUE(loads(1)) << "a shown page was reloaded";

  for (std::size_t round = 1; round <= 2; ++round) {
    for (pid_t pid : web_processes()) kill(pid, SIGKILL);
    ASSERT_TRUE(test::pump_until([&] { return loads(round + 1); }, 30000)) << log.all();
  }
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  ASSERT_TRUE(test::pump_until([&] {
    return log.has("web view main: the web process crashed (3 times within 30 s); the page is not reloaded again") &&
           log.has("web view bubble: the web process crashed (3 times within 30 s); the page is not reloaded again");
  }, 10000)) << log.all();
  test::pump_for(1000);
  ASSERT_TRUE(loads(3) && web_processes().empty()) << "the crash loop did not leave the pages blank";

  // The tray's "open" or a second launch: both pages come back, each in its own process.
  cv::platform::reload_pages_left_blank();
  ASSERT_TRUE(test::pump_until([&] { return loads(4); }, 30000)) << "the pages did not come back\n" << log.all();
  EXPECT_EQ(last_report("alive-main")["href"], "corvane://localhost/index.html?moved");
  EXPECT_EQ(web_processes().size(), 2u);
  // A second wish right after does nothing more: the pages are shown.
  cv::platform::reload_pages_left_blank();
  test::pump_for(1000);
  EXPECT_TRUE(loads(4)) << "a page shown again was reloaded a second time";

  // Still within the 30 s of the earlier ends: a new end is the first of a new count, so it reloads.
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  EXPECT_TRUE(test::pump_until([&] { return loads(5); }, 30000)) << "the count did not start again\n" << log.all();
}

// The web view a window of this process shows.
WebKitWebView* view_of(const std::string& title) {
  std::function<WebKitWebView*(GtkWidget*)> find = [&](GtkWidget* w) -> WebKitWebView* {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c && !found; c = c->next) found = find(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
  };
  WebKitWebView* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !found; t = t->next) {
    const char* name = gtk_window_get_title(GTK_WINDOW(t->data));
    if (name && title == name) found = find(GTK_WIDGET(t->data));
  }
  g_list_free(tops);
  return found;
}

// Lets go of the serve hook when the test ends, also when an assertion stopped it early.
struct ServeHook {
  explicit ServeHook(std::function<void(const std::string&)> hook) { test::on_serve = std::move(hook); }
  ~ServeHook() { test::on_serve = nullptr; }
};

// A reload asked while a crashed view's page is on its way back lands in the new process's empty
// first document. Were the view still taken for one with a document, WebKit would drop that reload
// yet count the view as loading for good (a WebDriver session then waits on every command).
TEST(WebProcess, AReloadWhileThePageComesBackFromACrashEnds) {
  LogCapture log;
  auto loads = bubble_loads();
  test::WindowGuard bubble(test::open("bubble", "bubble.html"));
  ASSERT_TRUE(test::pump_until([&] { return loads() == 1; }));
  WebKitWebView* view = view_of("bubble");
  ASSERT_NE(view, nullptr);
  bool asked = false;
  ServeHook hook([&](const std::string& url) {
    if (asked || url.find("bubble.html") == std::string::npos) return;
    asked = true;  // the page's first request in the new process: nothing has committed there yet
    (void)bubble->reload();
  });
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  ASSERT_TRUE(test::pump_until([&] { return loads() == 2; }, 30000)) << "the page did not come back\n" << log.all();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(test::pump_until([&] { return !webkit_web_view_is_loading(view); }, 10000))
      << "the view never stopped loading";
}

}  // namespace
