// Sizing and placing a shown window so that a window manager sees the new size before the new place.
//
// GTK sends a move of a shown window at once but a resize only at its next layout. A window manager
// judges a move against the size the window has when the move arrives, and keeps the window inside
// the screen at that size: a window that shrinks while it moves towards the screen's edge would be
// held off the edge by its old width. So a move asked for while a resize is on its way waits until
// the window has its new size.
#include "internal.hpp"

namespace cv::platform {
namespace {

// A window manager that refuses a size may not say so; the waiting move then goes out anyway.
constexpr guint kResizeWaitMs = 500;

bool shown_with_size_other_than(const WindowRecord& r, int width, int height) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(r.window))) return false;
  return gdk_window_get_width(gdk) != width || gdk_window_get_height(gdk) != height;
}

void release_waiting_move(WindowRecord& r) {
  if (auto waiting = take_waiting_move(r)) gtk_window_move(r.window, waiting->first, waiting->second);
}

struct WaitEnd {
  std::uint64_t id;
  std::uint64_t wait;
};

}  // namespace

std::optional<std::pair<int, int>> take_waiting_move(WindowRecord& r) {
  r.size_asked.reset();
  std::optional<std::pair<int, int>> waiting;
  waiting.swap(r.move_waiting);
  return waiting;
}

void size_window(WindowRecord& r, int width, int height) {
  // A window that the user cannot resize follows its size request only.
  if (!r.resizable) gtk_widget_set_size_request(GTK_WIDGET(r.window), width, height);
  gtk_window_resize(r.window, width, height);
  if (shown_with_size_other_than(r, width, height)) {
    r.size_asked = std::make_pair(width, height);
  } else {
    release_waiting_move(r);
  }
}

void place_window(WindowRecord& r, int x, int y) {
  if (!r.size_asked) {
    gtk_window_move(r.window, x, y);
    return;
  }
  bool already_waiting = r.move_waiting.has_value();
  r.move_waiting = std::make_pair(x, y);
  if (already_waiting) return;  // the wait under way carries the newer place
  auto* end = new WaitEnd{r.id, ++r.move_waits};
  g_timeout_add_full(G_PRIORITY_DEFAULT, kResizeWaitMs, [](gpointer data) -> gboolean {
    auto* what = static_cast<WaitEnd*>(data);
    auto* record = find_record(what->id);
    // Only this wait's move: one let go at its resize leaves the next wait alone.
    if (record && record->move_waits == what->wait && record->move_waiting) release_waiting_move(*record);
    return G_SOURCE_REMOVE;
  }, end, [](gpointer data) { delete static_cast<WaitEnd*>(data); });
}

void window_configured(WindowRecord& r) {
  if (!r.size_asked) return;
  auto [width, height] = *r.size_asked;
  if (!shown_with_size_other_than(r, width, height)) release_waiting_move(r);
}

}  // namespace cv::platform
