#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/bubble/geometry.hpp"
#include "cv/bubble/platform.hpp"
#include "cv/core/json.hpp"
#include "cv/state/prefs.hpp"

namespace cv::bubble {

inline constexpr std::string_view kBubbleLabel = "bubble";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kDragEndEvent = "cv://bubble-drag-end";
inline constexpr std::string_view kOpenTargetEvent = "cv://open-target";

struct DragStats {
  TimePoint started;
  double start_x = 0;
  double start_y = 0;
  double last_x = 0;
  double last_y = 0;
  double max_step = 0;
  std::uint32_t frames = 0;
  std::uint32_t corrections = 0;
};

// "bubble drag: 37 frames / 812ms, max_step=24.6px, corrections=1, from=(1812.0,440.0) to=(2020.5,431.0)"
std::string drag_stats_line(const DragStats& stats, std::int64_t ms);

// An event of the bubble window as the handler sees it.
struct WindowEvent {
  enum class Kind { moved, close_requested, other };
  Kind kind = Kind::other;
  std::int32_t x = 0;  // physical position, for moved
  std::int32_t y = 0;
};

// The task ball: its window, geometry, layouts, drag, events, visibility and position saving.
// The shell keeps one for the whole process (see `install`); it is never destroyed, because timer
// callbacks and the window layer may reach it until the very end.
class Bubble {
 public:
  Bubble(Platform& platform, Timers& timers);
  Bubble(const Bubble&) = delete;
  Bubble& operator=(const Bubble&) = delete;

  // Window and geometry.
  Status create_bubble(const std::string& init_script, const DesktopPrefs& prefs);
  BubbleFrame live_frame(std::string_view label);
  std::optional<BubbleFrame> known_frame();
  void remember_frame(const BubbleFrame& frame);
  std::optional<WorkArea> work_area_at_cursor();
  Point clamp_bubble_rect(const std::optional<WorkArea>& area, double x, double y, double w, double h);
  Point default_bubble_position();

  // Layouts.
  Status bubble_set_layout(std::string_view label, std::string_view layout);
  Status apply_bubble_layout(std::string_view label, std::string_view layout);
  bool recently_relaid_out();

  // Drag.
  bool bubble_drag(std::string_view label);
  bool start_window_drag(std::string_view label);
  void finish_bubble_drag(std::string_view label, std::uint64_t seq);
  void note_bubble_move(double x, double y);
  void note_bubble_correction();
  bool dragging() const { return dragging_.load(); }
  std::uint64_t drag_seq() const { return drag_seq_.load(); }

  // Window events; answers true when a close request must be refused.
  bool on_bubble_window_event(const WindowEvent& event);

  // Visibility and the open-main request.
  void set_bubble_visible(bool visible);
  void bubble_open_main(const std::optional<Json>& target);

  // Position saving.
  void schedule_position_save(std::int32_t x, std::int32_t y);

 private:
  void begin_bubble_drag(std::uint64_t seq);
  void watchdog_tick(std::uint64_t seq, TimePoint watchdog_start);
  void position_saver_tick();
  void diagnostics();
  void on_moved(std::int32_t px, std::int32_t py);
  void on_close_requested();
  bool button_held();
  void settle_after_drag(int checks_left);
  std::vector<WorkArea> work_areas();
  Point place_for_layout(const BubbleFrame& base, double width, double height);
  std::optional<Point> rest_spot(std::string_view layout, Point at);

  Platform& platform_;
  Timers& timers_;

  std::mutex frame_mu_;
  std::optional<BubbleFrame> frame_;

  std::mutex layout_mu_;
  std::optional<TimePoint> layout_at_;
  // Where the collapsed ball stood when it last opened into the toast or the panel.
  std::optional<BubbleFrame> home_;

  std::atomic<bool> dragging_{false};
  std::atomic<std::uint64_t> drag_seq_{0};
  std::mutex stats_mu_;
  std::optional<DragStats> stats_;
  std::mutex touch_mu_;
  std::optional<TimePoint> touch_;

  std::mutex pending_mu_;
  std::optional<std::pair<std::int32_t, std::int32_t>> pending_;
  std::mutex changed_mu_;
  std::optional<TimePoint> changed_at_;
  std::atomic<bool> saver_running_{false};
};

}  // namespace cv::bubble
