// The bubble window's moves and close requests, showing and hiding it, and the way back to the
// console.
#include <cmath>

#include "cv/bubble/bubble.hpp"

namespace cv::bubble {

bool Bubble::on_bubble_window_event(const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::moved:
      on_moved(event.x, event.y);
      return false;
    case WindowEvent::Kind::close_requested:
      on_close_requested();
      return true;
    case WindowEvent::Kind::other:
      return false;
  }
  return false;
}

void Bubble::on_moved(std::int32_t px, std::int32_t py) {
  auto scale_r = platform_.scale_factor(kBubbleLabel);
  double scale = scale_r.is_ok() ? *scale_r.value : 1.0;
  std::optional<BubbleFrame> known = known_frame();
  BubbleFrame size_from = known ? *known : live_frame(kBubbleLabel);
  double w = size_from.w;
  double h = size_from.h;
  double x = px / scale;
  double y = py / scale;

  bool drag = dragging_.load();
  if (drag) note_bubble_move(x, y);

  // During a relayout the window passes through sizes and places we asked for; leave them alone.
  // During a drag the window manager owns the place and drops our moves: the drag's end corrects it.
  if (!drag && !recently_relaid_out()) {
    bool inside = false;
    if (auto monitor = platform_.current_monitor(kBubbleLabel);
        monitor.is_ok() && monitor.value->has_value()) {
      inside = inside_area(work_area_of(**monitor.value), x, y, w, h);
    }
    if (!inside) {
      Point at = clamp_bubble_rect(work_area_at_cursor(), x, y, w, h);
      if (std::fabs(at.x - x) > 0.5 || std::fabs(at.y - y) > 0.5) {
        remember_frame(BubbleFrame{at.x, at.y, w, h});
        platform_.move(kBubbleLabel, at.x, at.y);
        return;
      }
    }
  }

  remember_frame(BubbleFrame{x, y, w, h});
  if (drag || !(w <= kCollapsedLimit) || recently_relaid_out()) return;
  schedule_position_save(saved_coord(x), saved_coord(y));
}

void Bubble::on_close_requested() {
  // Closing would lose the page; the ball only hides and comes back through the tray.
  platform_.hide(kBubbleLabel);
  update_prefs([](DesktopPrefs& p) { p.bubble_visible = false; });
}

void Bubble::set_bubble_visible(bool visible) {
  if (platform_.has_window(kBubbleLabel)) {
    if (visible) {
      BubbleFrame f = live_frame(kBubbleLabel);
      Point at = clamp_bubble_rect(std::nullopt, f.x, f.y, f.w, f.h);
      if (std::fabs(at.x - f.x) > 0.5 || std::fabs(at.y - f.y) > 0.5) {
        remember_frame(BubbleFrame{at.x, at.y, f.w, f.h});
        platform_.move(kBubbleLabel, at.x, at.y);
      }
      platform_.show(kBubbleLabel);
    } else {
      platform_.hide(kBubbleLabel);
    }
  }
  update_prefs([visible](DesktopPrefs& p) { p.bubble_visible = visible; });
}

void Bubble::bubble_open_main(const std::optional<Json>& target) {
  platform_.show_main();
  if (target) platform_.emit_to(kMainLabel, kOpenTargetEvent, *target);
}

}  // namespace cv::bubble
