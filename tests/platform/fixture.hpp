#pragma once
// The shared test application: one window layer per process, a fake asset table, a dispatcher
// with a few commands, and a way to spin the main loop until pages have reported.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cv/core/dispatch.hpp"
#include "cv/core/json.hpp"
#include "cv/platform/platform.hpp"

namespace test {

// Pages served at corvane://localhost/<path>; "/index.html" also answers the bare origin.
void set_page(const std::string& path, const std::string& html);

// Reports sent by pages with the "report" command, in arrival order.
std::vector<cv::Json> reports();
// The waits below are deadlines for a hang: on a busy machine a window's first page, with its own
// new web process, can take well over 15 s to load and call.
// Spins the main loop until a report with {"page": name} arrived; returns it (null on time-out).
cv::Json wait_report(const std::string& name, int timeout_ms = 60000);
// Spins the main loop until pred holds or the time is up.
bool pump_until(const std::function<bool()>& pred, int timeout_ms = 60000);
void pump_for(int ms);

// A window showing a page of the fake table.
cv::platform::Window open(const std::string& label, const std::string& page, const std::string& init_script = "");

// Destroys its window when the test ends, also when an assertion stopped it early.
class WindowGuard {
 public:
  explicit WindowGuard(cv::platform::Window w) : w_(std::move(w)) {}
  ~WindowGuard() { w_.destroy(); }
  const cv::platform::Window* operator->() const { return &w_; }
  const cv::platform::Window& get() const { return w_; }

 private:
  cv::platform::Window w_;
};

// The current test's dispatcher hooks.
extern std::function<void(const cv::Invocation&)> on_ready;
// Told of each own-origin request before it is answered, on the main thread.
extern std::function<void(const std::string& url)> on_serve;
extern std::atomic<int> slow_finished;
// The "held" command answers once release_held is set; held_finished counts its answers.
extern std::atomic<bool> release_held;
extern std::atomic<int> held_finished;

// Path of this test program (for child processes).
std::string self_exe();

}  // namespace test
