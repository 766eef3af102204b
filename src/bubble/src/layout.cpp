// Switching the ball between its layouts while its top-right corner stays put.
#include <cmath>

#include "cv/bubble/bubble.hpp"

namespace cv::bubble {

namespace {
constexpr std::int64_t kRelayoutWindowMs = 150;
}

bool Bubble::recently_relaid_out() {
  std::optional<TimePoint> at;
  {
    std::lock_guard lock(layout_mu_);
    at = layout_at_;
  }
  return at && elapsed_ms(*at, timers_.now()) < kRelayoutWindowMs;
}

Status Bubble::bubble_set_layout(std::string_view label, std::string_view layout) {
  // A drag owns the window's geometry; the request is dropped, not queued.
  if (dragging_.load()) return Status::success();
  return apply_bubble_layout(label, layout);
}

// The toast and the panel open leftwards from the ball, on the ball's own monitor; collapsing puts
// the ball back where it stood before it opened, wherever that is, even where the opened layout had
// to be pushed away from an edge.
Point Bubble::place_for_layout(const BubbleFrame& base, double width, double height) {
  const bool from_ball = base.w <= kCollapsedLimit && base.h <= kCollapsedLimit;
  const bool to_ball = width <= kCollapsedLimit && height <= kCollapsedLimit;
  std::optional<BubbleFrame> home;
  {
    std::lock_guard lock(layout_mu_);
    if (from_ball && !to_ball) home_ = base;
    if (to_ball) home.swap(home_);
  }
  if (home) return clamp_bubble_rect(std::nullopt, home->x, home->y, width, height);
  std::vector<WorkArea> areas = work_areas();
  std::optional<WorkArea> own;
  for (const WorkArea& a : areas) {
    if (inside_area(a, base.x, base.y, base.w, base.h)) {
      own = a;
      break;
    }
  }
  return clamp_into_areas(areas, own, base.x + base.w - width, base.y, width, height);
}

// Where the ball stood before it opened, in the window opened at `at`. A panel pushed from an edge
// moves the ball from under a pointer resting on it; the window keeps taking the pointer there, or
// the page would see it leave, close the panel, bring the ball back under it and open it again.
std::optional<Point> Bubble::rest_spot(std::string_view layout, Point at) {
  if (layout != "panel") return std::nullopt;
  std::lock_guard lock(layout_mu_);
  if (!home_) return std::nullopt;
  return Point{home_->x - at.x, home_->y - at.y};
}

Status Bubble::apply_bubble_layout(std::string_view label, std::string_view layout) {
  auto [width, height] = layout_size(layout);

  // Right after a relayout the window may not have reached its new size yet; trust what we asked for.
  std::optional<BubbleFrame> base;
  if (recently_relaid_out()) base = known_frame();
  if (!base) base = live_frame(label);

  if (std::fabs(base->w - width) < 0.5 && std::fabs(base->h - height) < 0.5) return Status::success();

  Point at = place_for_layout(*base, width, height);
  remember_frame(BubbleFrame{at.x, at.y, width, height});
  {
    std::lock_guard lock(layout_mu_);
    layout_at_ = timers_.now();
  }
  if (Status s = platform_.set_size(label, width, height, rest_spot(layout, at)); !s.ok) return s;
  return platform_.move(label, at.x, at.y);
}

}  // namespace cv::bubble
