// Native drag of the ball. The window layer tells us nothing when a drag ends, so a watchdog takes
// the first 400 ms without a move, with the pointer's button up, as the end, and gives up waiting
// after 15 s. Some window managers report no moves at all while they move a window: only the
// button tells that their move still runs.
#include <chrono>
#include <cmath>
#include <memory>

#include "cv/bubble/bubble.hpp"
#include "cv/state/log.hpp"

namespace cv::bubble {

namespace {

constexpr auto kWatchdogTick = std::chrono::milliseconds(120);
constexpr auto kFinisherWait = std::chrono::milliseconds(40);
constexpr std::int64_t kIdleEndMs = 400;
constexpr std::int64_t kDragLimitMs = 15000;
// A window manager may still be ending its move when the correcting move arrives, and drop it.
constexpr auto kSettleWait = std::chrono::milliseconds(300);
constexpr int kSettleChecks = 3;

}  // namespace

std::string drag_stats_line(const DragStats& s, std::int64_t ms) {
  return "bubble drag: " + std::to_string(s.frames) + " frames / " + std::to_string(ms) +
         "ms, max_step=" + fixed1(s.max_step) + "px, corrections=" + std::to_string(s.corrections) +
         ", from=(" + fixed1(s.start_x) + "," + fixed1(s.start_y) + ") to=(" + fixed1(s.last_x) +
         "," + fixed1(s.last_y) + ")";
}

bool Bubble::start_window_drag(std::string_view label) { return platform_.start_drag(label).ok; }

bool Bubble::bubble_drag(std::string_view label) {
  BubbleFrame live = live_frame(label);
  if (live.w > kCollapsedLimit || live.h > kCollapsedLimit) {
    apply_bubble_layout(label, "collapsed");
    return false;
  }
  if (auto known = known_frame();
      known && (std::fabs(known->x - live.x) > 0.5 || std::fabs(known->y - live.y) > 0.5)) {
    platform_.move(label, known->x, known->y);
    return false;
  }

  TimePoint now = timers_.now();
  {
    std::lock_guard lock(stats_mu_);
    stats_ = DragStats{now, live.x, live.y, live.x, live.y, 0, 0, 0};
  }
  {
    std::lock_guard lock(touch_mu_);
    touch_ = now;
  }
  {
    std::lock_guard lock(layout_mu_);
    layout_at_.reset();
  }
  dragging_.exchange(true);
  std::uint64_t seq = drag_seq_.fetch_add(1) + 1;
  // The watchdog runs before the drag is requested, so no drag can go unwatched.
  begin_bubble_drag(seq);
  if (platform_.start_drag(label).ok) return true;

  dragging_.exchange(false);
  drag_seq_.fetch_add(1);
  {
    std::lock_guard lock(stats_mu_);
    stats_.reset();
  }
  {
    std::lock_guard lock(touch_mu_);
    touch_.reset();
  }
  return false;
}

void Bubble::begin_bubble_drag(std::uint64_t seq) {
  TimePoint start = timers_.now();
  timers_.after(kWatchdogTick, [this, seq, start] { watchdog_tick(seq, start); });
}

void Bubble::watchdog_tick(std::uint64_t seq, TimePoint watchdog_start) {
  auto again = [this, seq, watchdog_start] {
    timers_.after(kWatchdogTick, [this, seq, watchdog_start] { watchdog_tick(seq, watchdog_start); });
  };
  if (elapsed_ms(watchdog_start, timers_.now()) >= kDragLimitMs) {
    if (platform_.has_window(kBubbleLabel)) finish_bubble_drag(kBubbleLabel, seq);
    return;
  }
  if (drag_seq_.load() != seq) return;
  std::optional<TimePoint> touch;
  {
    std::lock_guard lock(touch_mu_);
    touch = touch_;
  }
  if (!touch || elapsed_ms(*touch, timers_.now()) < kIdleEndMs) {
    again();
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  bool posted = platform_.post_main([this, seq, done] {
    if (button_held()) return;  // still moving: the watchdog looks again after its next tick
    if (platform_.has_window(kBubbleLabel)) finish_bubble_drag(kBubbleLabel, seq);
    done->store(true);
  });
  if (!posted) return;
  // A busy main thread gets another finisher after the next tick; the first one to run wins.
  timers_.after(kFinisherWait, [done, again] {
    if (!done->load()) again();
  });
}

void Bubble::finish_bubble_drag(std::string_view label, std::uint64_t seq) {
  if (drag_seq_.load() != seq) return;
  if (!dragging_.exchange(false)) return;

  // Where the window manager left the window, not where its moves said it went.
  BubbleFrame frame = live_frame(label);
  std::optional<WorkArea> area = work_area_at_cursor();
  Point at = clamp_bubble_rect(area, frame.x, frame.y, frame.w, frame.h);
  remember_frame(BubbleFrame{at.x, at.y, frame.w, frame.h});
  if (std::fabs(at.x - frame.x) > 0.5 || std::fabs(at.y - frame.y) > 0.5) {
    platform_.move(label, at.x, at.y);
    note_bubble_correction();
    settle_after_drag(kSettleChecks);
  }
  schedule_position_save(saved_coord(at.x), saved_coord(at.y));
  {
    std::lock_guard lock(stats_mu_);
    if (stats_) {
      log_line(drag_stats_line(*stats_, elapsed_ms(stats_->started, timers_.now())));
      stats_.reset();
    }
  }
  platform_.emit_all(kDragEndEvent, nullptr);
}

bool Bubble::button_held() {
  auto held = platform_.pointer_button_held();
  return held.is_ok() && *held.value;
}

// Checks the corrected place against the frame the window manager reports and moves again when the
// move was dropped, so the place saved is the place shown.
void Bubble::settle_after_drag(int checks_left) {
  timers_.after(kSettleWait, [this, checks_left] {
    platform_.post_main([this, checks_left] {
      if (dragging_.load() || !platform_.has_window(kBubbleLabel)) return;
      BubbleFrame shown = live_frame(kBubbleLabel);
      if (shown.w > kCollapsedLimit || shown.h > kCollapsedLimit) return;  // opened since; layouts place it
      Point at = clamp_bubble_rect(std::nullopt, shown.x, shown.y, shown.w, shown.h);
      remember_frame(BubbleFrame{at.x, at.y, shown.w, shown.h});
      if (std::fabs(at.x - shown.x) > 0.5 || std::fabs(at.y - shown.y) > 0.5) {
        platform_.move(kBubbleLabel, at.x, at.y);
        if (checks_left > 1) settle_after_drag(checks_left - 1);
      }
      schedule_position_save(saved_coord(at.x), saved_coord(at.y));
    });
  });
}

void Bubble::note_bubble_move(double x, double y) {
  {
    std::lock_guard lock(touch_mu_);
    touch_ = timers_.now();
  }
  std::lock_guard lock(stats_mu_);
  if (!stats_) return;
  double step = std::sqrt((x - stats_->last_x) * (x - stats_->last_x) +
                          (y - stats_->last_y) * (y - stats_->last_y));
  if (step > stats_->max_step) stats_->max_step = step;
  stats_->last_x = x;
  stats_->last_y = y;
  stats_->frames += 1;
}

void Bubble::note_bubble_correction() {
  std::lock_guard lock(stats_mu_);
  if (stats_) stats_->corrections += 1;
}

}  // namespace cv::bubble
