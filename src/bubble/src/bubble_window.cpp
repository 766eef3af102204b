// The bubble window itself and the geometry every other part of the ball shares.
#include <chrono>

#include "cv/bubble/bubble.hpp"
#include "cv/core/quote.hpp"
#include "cv/state/log.hpp"

namespace cv::bubble {

namespace {

// Delay between a successful build and the one-off log line describing the window's state.
constexpr auto kDiagnosticsDelay = std::chrono::milliseconds(800);

// Formats as Ok(...) or Err("..."), with the error text quoted.
template <class T, class F>
std::string outcome_text(const Result<T>& r, F&& show) {
  if (!r.is_ok()) return "Err(" + cv::quoted(r.error) + ")";
  return "Ok(" + show(*r.value) + ")";
}

// A failed query and a missing monitor both print None; the work area is shown in logical pixels.
std::string monitor_text(const Result<std::optional<Monitor>>& r) {
  if (!r.is_ok() || !r.value->has_value()) return "None";
  const Monitor& m = **r.value;
  std::string name = m.name ? "Some(" + cv::quoted(*m.name) + ")" : "None";
  return "Some((" + name + ", " + debug_text(work_area_of(m)) + "))";
}

}  // namespace

Bubble::Bubble(Platform& platform, Timers& timers) : platform_(platform), timers_(timers) {}

// A saved position is clamped into today's work areas as a 48×48 frame, so a spot left on a
// monitor that is now gone comes back on screen. When the rounded result differs from what was
// saved, the new position is written back.
Status Bubble::create_bubble(const std::string& init_script, const DesktopPrefs& prefs) {
  Point at;
  if (prefs.bubble_x && prefs.bubble_y) {
    at = clamp_bubble_rect(std::nullopt, *prefs.bubble_x, *prefs.bubble_y, kCollapsedSize,
                           kCollapsedSize);
    std::int32_t rx = saved_coord(at.x);
    std::int32_t ry = saved_coord(at.y);
    if (rx != *prefs.bubble_x || ry != *prefs.bubble_y) schedule_position_save(rx, ry);
  } else {
    // Used when either saved coordinate is missing.
    at = default_bubble_position();
  }

  WindowSpec spec;
  spec.label = std::string(kBubbleLabel);
  spec.page = "bubble.html";
  spec.title = "澜岑AI助手 · 任务球";
  spec.width = kCollapsedSize;
  spec.height = kCollapsedSize;
  spec.x = at.x;
  spec.y = at.y;
  // The window starts visible or hidden according to the stored preference.
  spec.visible = prefs.bubble_visible;
  spec.init_script = init_script;
  spec.on_page_load = [this](PageLoad event, const std::string& url) {
    log_line(std::string("bubble page ") + (event == PageLoad::started ? "Started" : "Finished") +
             ": " + url);
    // A new document starts as the collapsed ball and says nothing of it: a window left at the
    // panel's size by the page before (a reload after a reset or a crash) would keep an empty
    // panel area that takes the pointer.
    if (event == PageLoad::started) (void)bubble_set_layout(kBubbleLabel, "collapsed");
  };
  Status built = platform_.build_window(spec);
  // Diagnostics are only scheduled for a window that was actually built.
  if (!built.ok) return built;
  // The callback keeps `this`; it is valid because the shell's ball is never destroyed.
  timers_.after(kDiagnosticsDelay, [this] { diagnostics(); });
  return built;
}

void Bubble::diagnostics() {
  auto monitor = platform_.current_monitor(kBubbleLabel);
  auto visible = platform_.is_visible(kBubbleLabel);
  auto position = platform_.outer_position(kBubbleLabel);
  auto size = platform_.inner_size(kBubbleLabel);
  auto scale = platform_.scale_factor(kBubbleLabel);
  log_line("bubble window: visible=" +
           outcome_text(visible, [](bool v) { return std::string(v ? "true" : "false"); }) +
           " position=" +
           outcome_text(position,
                        [](const PhysPoint& p) {
                          return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
                        }) +
           " size=" +
           outcome_text(size,
                        [](const PhysSize& s) {
                          return "(" + std::to_string(s.width) + ", " + std::to_string(s.height) +
                                 ")";
                        }) +
           " scale=" + outcome_text(scale, [](double v) { return debug_f64(v); }) +
           " monitor=" + monitor_text(monitor));
}

// Converts physical to logical pixels by dividing by the scale, with 1.0 when the scale query
// fails. A failed position query leaves (0, 0), and a failed size query leaves 48×48. Example:
// position (3624, 880) at scale 2 gives x=1812, y=440.
BubbleFrame Bubble::live_frame(std::string_view label) {
  auto scale_r = platform_.scale_factor(label);
  double scale = scale_r.is_ok() ? *scale_r.value : 1.0;
  BubbleFrame f{0, 0, kCollapsedSize, kCollapsedSize};
  if (auto pos = platform_.outer_position(label); pos.is_ok()) {
    f.x = pos.value->x / scale;
    f.y = pos.value->y / scale;
  }
  if (auto size = platform_.inner_size(label); size.is_ok()) {
    f.w = size.value->width / scale;
    f.h = size.value->height / scale;
  }
  return f;
}

// Guarded by a mutex because timer callbacks, which never run on the main thread, may read or
// write the frame as well.
std::optional<BubbleFrame> Bubble::known_frame() {
  std::lock_guard lock(frame_mu_);
  return frame_;
}

void Bubble::remember_frame(const BubbleFrame& frame) {
  std::lock_guard lock(frame_mu_);
  frame_ = frame;
}

// Returns nullopt when the cursor query fails, when the monitor query fails, or when no monitor
// lies under the cursor.
std::optional<WorkArea> Bubble::work_area_at_cursor() {
  auto cursor = platform_.cursor_position();
  if (!cursor.is_ok()) return std::nullopt;
  auto monitor = platform_.monitor_at(cursor.value->first, cursor.value->second);
  if (!monitor.is_ok() || !monitor.value->has_value()) return std::nullopt;
  return work_area_of(**monitor.value);
}

// Puts the primary monitor first, then the others in reported order. Exactly equal work areas are
// dropped, which meets clamp_into_areas' "in order, without repeats" and lets the primary win
// ties.
std::vector<WorkArea> Bubble::work_areas() {
  // Asked afresh on every call: monitors come and go.
  std::vector<WorkArea> areas;
  if (auto primary = platform_.primary_monitor(); primary.is_ok() && primary.value->has_value()) {
    areas.push_back(work_area_of(**primary.value));
  }
  if (auto all = platform_.available_monitors(); all.is_ok()) {
    for (const Monitor& m : *all.value) {
      WorkArea a = work_area_of(m);
      bool seen = false;
      // Plain == on doubles: areas differing by any amount both stay.
      for (const auto& b : areas) seen = seen || (a == b);
      if (!seen) areas.push_back(a);
    }
  }
  return areas;
}

// A given `area` becomes the preferred target; without one, the largest overlap decides.
Point Bubble::clamp_bubble_rect(const std::optional<WorkArea>& area, double x, double y, double w,
                                double h) {
  return clamp_into_areas(work_areas(), area, x, y, w, h);
}

// Prefers the monitor of the window "main", then the primary. A query that succeeds but reports no
// monitor also falls through to the next choice.
Point Bubble::default_bubble_position() {
  std::optional<Monitor> monitor;
  if (platform_.has_window(kMainLabel)) {
    if (auto m = platform_.current_monitor(kMainLabel); m.is_ok()) monitor = *m.value;
  }
  if (!monitor) {
    if (auto m = platform_.primary_monitor(); m.is_ok()) monitor = *m.value;
  }
  // Neither monitor is known, so the ball starts at the origin.
  if (!monitor) return {0, 0};
  return default_position_in(work_area_of(*monitor));
}

}  // namespace cv::bubble
