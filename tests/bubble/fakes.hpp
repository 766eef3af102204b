/*
 * Fakes the ball tests run on. FakeTimers keeps a virtual clock and the due callbacks.
 * FakePlatform keeps windows in physical pixels, monitors, a record of every mutating call,
 * emitted events and a main-thread task queue. BubbleTest joins them so that each timer callback
 * is followed by a drain of that queue. It builds the real Bubble on both once the state directory
 * and HOME point at a fresh temporary directory. Tests set the fake's public fields (monitors,
 * cursor, failing, drop_moves), then read back built specs, calls, the preferences file or log
 * lines.
 */
#pragma once
// Stand-ins for the window layer and the clock, and a fixture that runs the real ball on them with
// a temporary state directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cv/bubble/bubble.hpp"
#include "cv/state/log.hpp"
#include "cv/state/prefs.hpp"

namespace cv::bubble::testing {

using namespace std::chrono_literals;

// Virtual monotonic time. Callbacks run on the test's thread when time is advanced past them;
// after each one the fake main loop gets a turn.
class FakeTimers final : public Timers {
 public:
  TimePoint now() override { return now_; }
  // Timers due at the same instant run in the order they were added, since multimap places an
  // equal key after the existing ones.
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    due_.emplace(now_ + delay, std::move(fn));
  }
  // Before each due callback runs, the clock is set to that callback's due time, so any timer it
  // schedules counts from that instant. New work that falls inside the target runs in the same
  // call. With one timer at +350, advancing 400 ms runs it at +350 and ends at +400.
  void advance(std::chrono::milliseconds d) {
    TimePoint target = now_ + d;
    while (!due_.empty() && due_.begin()->first <= target) {
      auto first = due_.begin();
      now_ = first->first;
      auto fn = std::move(first->second);
      // The entry is erased before the call, so a callback that adds timers cannot disturb the map
      // entry being processed.
      due_.erase(first);
      fn();
      if (after_each) after_each();
    }
    now_ = target;
  }
  std::size_t pending() const { return due_.size(); }
  std::function<void()> after_each;

 private:
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::multimap<TimePoint, std::function<void()>> due_;
};

// Geometry is kept in physical pixels; scale turns the logical values given to place, move and
// set_size into them.
struct FakeWindow {
  double scale = 1.0;
  std::int32_t px = 0;
  std::int32_t py = 0;
  std::uint32_t pw = 48;
  std::uint32_t ph = 48;
  std::optional<Point> rest;  // as the last set_size gave it
  bool visible = true;
  // Index into the monitor list; when unset, the monitor whose work area holds the window's corner.
  std::optional<std::size_t> monitor;
};

struct Emitted {
  std::string label;  // empty: all windows
  std::string event;
  Json payload;
};

class FakePlatform final : public Platform {
 public:
  // The transparent comparator lets lookups take a string_view without building a string.
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<Monitor> monitors;
  // primary_monitor answers none when this is unset or past the end of monitors.
  std::optional<std::size_t> primary = 0;
  std::optional<std::pair<double, double>> cursor;
  std::set<std::string, std::less<>> failing;  // names of operations that answer an error
  bool loop_ended = false;
  bool main_busy = false;
  bool button_held = false;  // a pointer button down, as the X server would say
  bool drop_moves = false;   // moves answer success but leave the window where it is  // posted tasks wait until run_main() is called with main_busy false

  std::vector<WindowSpec> built;
  std::vector<std::string> calls;  // "move bubble 10 20", "show_main", "emit_to main cv://...", ...
  std::vector<Emitted> emitted;
  std::deque<std::function<void()>> main_queue;

  // Values are physical pixels cast by truncation, so a fractional argument loses its fraction.
  static Monitor monitor(double x, double y, double w, double h, double scale = 1.0,
                         std::optional<std::string> name = std::nullopt) {
    return Monitor{std::move(name), static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                   static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), scale};
  }
  // Looks the label up without checking; the overrides reach it only after error() has confirmed
  // the window exists.
  FakeWindow& window(std::string_view label = kBubbleLabel) { return windows.find(label)->second; }
  // Creates the window if needed and stores rounded physical values: x 1860 at scale 2 becomes px
  // 3720.
  void place(std::string_view label, double x, double y, double w, double h, double scale = 1.0) {
    FakeWindow& win = windows[std::string(label)];
    win.scale = scale;
    win.px = static_cast<std::int32_t>(std::lround(x * scale));
    win.py = static_cast<std::int32_t>(std::lround(y * scale));
    win.pw = static_cast<std::uint32_t>(std::lround(w * scale));
    win.ph = static_cast<std::uint32_t>(std::lround(h * scale));
  }
  // Tasks posted while draining run in the same call; setting main_busy leaves the rest queued for
  // a later call.
  void run_main() {
    while (!main_busy && !main_queue.empty()) {
      auto fn = std::move(main_queue.front());
      main_queue.pop_front();
      fn();
    }
  }
  std::size_t count_calls(std::string_view prefix) const {
    std::size_t n = 0;
    // rfind at position 0 matches only a prefix.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // The call is recorded even when the build fails. A built window sits at the spec's coordinates
  // at scale 1, whatever the monitor's scale.
  Status build_window(const WindowSpec& spec) override {
    calls.push_back("build " + spec.label);
    if (failing.count("build_window")) return Status::failure("cannot build window");
    built.push_back(spec);
    place(spec.label, spec.x, spec.y, spec.width, spec.height);
    window(spec.label).visible = spec.visible;
    return Status::success();
  }
  bool has_window(std::string_view label) override { return windows.count(label) > 0; }

  Result<double> scale_factor(std::string_view label) override {
    if (auto e = error("scale_factor", label)) return Result<double>::fail(*e);
    return Result<double>::ok(window(label).scale);
  }
  Result<PhysPoint> outer_position(std::string_view label) override {
    if (auto e = error("outer_position", label)) return Result<PhysPoint>::fail(*e);
    return Result<PhysPoint>::ok(PhysPoint{window(label).px, window(label).py});
  }
  Result<PhysSize> inner_size(std::string_view label) override {
    if (auto e = error("inner_size", label)) return Result<PhysSize>::fail(*e);
    return Result<PhysSize>::ok(PhysSize{window(label).pw, window(label).ph});
  }
  Result<bool> is_visible(std::string_view label) override {
    if (auto e = error("is_visible", label)) return Result<bool>::fail(*e);
    return Result<bool>::ok(window(label).visible);
  }
  // An explicit monitor index wins; otherwise the monitor holding the window's physical top-left
  // corner, or none.
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override {
    if (auto e = error("current_monitor", label)) return Result<std::optional<Monitor>>::fail(*e);
    const FakeWindow& win = window(label);
    if (win.monitor) return Result<std::optional<Monitor>>::ok(monitors.at(*win.monitor));
    return Result<std::optional<Monitor>>::ok(containing(win.px, win.py));
  }

  // Recorded before any failure, with the logical size; the window stores that size at its own
  // scale and keeps rest.
  Status set_size(std::string_view label, double w, double h, std::optional<Point> rest) override {
    calls.push_back("set_size " + std::string(label) + " " + num(w) + " " + num(h));
    if (auto e = error("set_size", label)) return Status::failure(*e);
    FakeWindow& win = window(label);
    win.rest = rest;
    win.pw = static_cast<std::uint32_t>(std::lround(w * win.scale));
    win.ph = static_cast<std::uint32_t>(std::lround(h * win.scale));
    return Status::success();
  }
  Status move(std::string_view label, double x, double y) override {
    calls.push_back("move " + std::string(label) + " " + num(x) + " " + num(y));
    if (auto e = error("move", label)) return Status::failure(*e);
    // With drop_moves the move is recorded and reports success, but the position stays.
    if (drop_moves) return Status::success();
    FakeWindow& win = window(label);
    win.px = static_cast<std::int32_t>(std::lround(x * win.scale));
    win.py = static_cast<std::int32_t>(std::lround(y * win.scale));
    return Status::success();
  }
  Status show(std::string_view label) override {
    calls.push_back("show " + std::string(label));
    if (auto e = error("show", label)) return Status::failure(*e);
    window(label).visible = true;
    return Status::success();
  }
  Status hide(std::string_view label) override {
    calls.push_back("hide " + std::string(label));
    if (auto e = error("hide", label)) return Status::failure(*e);
    window(label).visible = false;
    return Status::success();
  }
  Status start_drag(std::string_view label) override {
    calls.push_back("start_drag " + std::string(label));
    if (auto e = error("start_drag", label)) return Status::failure(*e);
    return Status::success();
  }

  // The display-wide queries consult failing without needing any window, and fail with "no
  // display".
  Result<std::optional<Monitor>> primary_monitor() override {
    if (failing.count("primary_monitor")) return Result<std::optional<Monitor>>::fail("no display");
    if (!primary || *primary >= monitors.size()) return Result<std::optional<Monitor>>::ok(std::nullopt);
    return Result<std::optional<Monitor>>::ok(monitors[*primary]);
  }
  Result<std::vector<Monitor>> available_monitors() override {
    if (failing.count("available_monitors")) return Result<std::vector<Monitor>>::fail("no display");
    return Result<std::vector<Monitor>>::ok(monitors);
  }
  Result<std::optional<Monitor>> monitor_at(double px, double py) override {
    if (failing.count("monitor_at")) return Result<std::optional<Monitor>>::fail("no display");
    return Result<std::optional<Monitor>>::ok(containing(px, py));
  }
  // An unset cursor fails the same way as a listed failure.
  Result<std::pair<double, double>> cursor_position() override {
    if (failing.count("cursor_position") || !cursor) {
      return Result<std::pair<double, double>>::fail("no pointer");
    }
    return Result<std::pair<double, double>>::ok(*cursor);
  }

  Result<bool> pointer_button_held() override {
    if (failing.count("pointer_button_held")) return Result<bool>::fail("no pointer");
    return Result<bool>::ok(button_held);
  }

  void show_main() override { calls.push_back("show_main"); }
  void emit_all(std::string_view event, const Json& payload) override {
    calls.push_back("emit_all " + std::string(event));
    emitted.push_back({"", std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    calls.push_back("emit_to " + std::string(label) + " " + std::string(event));
    emitted.push_back({std::string(label), std::string(event), payload});
  }
  // Once loop_ended is set, tasks are refused and false is returned.
  bool post_main(std::function<void()> fn) override {
    if (loop_ended) return false;
    main_queue.push_back(std::move(fn));
    return true;
  }

 private:
  // A missing window fails every per-window query with "window not found" before failing is
  // consulted.
  std::optional<std::string> error(std::string_view op, std::string_view label) {
    if (!has_window(label)) return std::string("window not found");
    if (failing.count(op)) return std::string(op) + " failed";
    return std::nullopt;
  }
  // Ranges are half-open and list order decides, so a point at x 1920 belongs to a monitor
  // starting there, not to one ending there.
  std::optional<Monitor> containing(double px, double py) const {
    for (const auto& m : monitors) {
      if (px >= m.x && py >= m.y && px < m.x + static_cast<double>(m.width) &&
          py < m.y + static_cast<double>(m.height)) {
        return m;
      }
    }
    return std::nullopt;
  }
  // Default stream formatting prints 10 as "10" and 1871.5 as "1871.5", the forms the expected
  // call strings use.
  static std::string num(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
  }
};

class BubbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique name. Both variables are then pointed at that
    // directory, so the preferences file and the log are kept there.
    char tmpl[] = "/tmp/bubble-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("CORVANE_STATE_DIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    // Set before the Bubble exists, so every timer callback is followed by a run of queued
    // main-thread tasks.
    timers.after_each = [this] { platform.run_main(); };
    bubble = std::make_unique<Bubble>(platform, timers);
  }
  void TearDown() override {
    // The Bubble goes before its directory is removed.
    bubble.reset();
    std::filesystem::remove_all(dir_);
  }

  // One 1920x1080 monitor, the ball collapsed at (x, y).
  void one_monitor(double x = 1000, double y = 500) {
    platform.monitors = {FakePlatform::monitor(0, 0, 1920, 1080)};
    // Placed at scale 1, so logical and physical values match.
    platform.place(kBubbleLabel, x, y, 48, 48);
  }
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_file_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // Text up to the first "] " is dropped, so "[...] bubble page Started: x" reads "bubble page
      // Started: x"; a line without it is kept whole.
      auto cut = line.find("] ");
      lines.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
    }
    return lines;
  }
  std::vector<std::string> log_lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : log_lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::filesystem::path prefs_path() const { return dir_ / "desktop.json"; }

  FakePlatform platform;
  FakeTimers timers;
  std::unique_ptr<Bubble> bubble;

 private:
  std::filesystem::path dir_;
};

}  // namespace cv::bubble::testing
