/*
 * Converts GDK's logical geometry of monitors, windows and the pointer into physical pixels for
 * the public interface. The private helpers multiply by a scale and round. monitor_info,
 * window_scale, frame_corner and the position and size readers assume the main thread.
 * primary_monitor, available_monitors, pointer_button_held and cursor_position wrap their work in
 * on_main, so a caller on any thread gets a Result. monitor_from_point builds on
 * available_monitors, and outer_position_of uses frame_corner to reject a frame rectangle that
 * does not surround the window.
 */
#include "cv/platform/geometry.hpp"

#include <cmath>

#include "internal.hpp"

namespace cv::platform {
namespace {

// Rounds to nearest and keeps the sign, as a monitor left of or above the origin has negative
// coordinates: logical 101 at scale 1.5 is 151.5, giving 152.
std::int32_t to_physical(int logical, double scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }
// Clamped at zero before the unsigned cast, so a negative product becomes 0 instead of wrapping to
// a huge size.
std::uint32_t to_physical_size(int logical, double scale) {
  return static_cast<std::uint32_t>(std::max(0L, std::lround(logical * scale)));
}

GdkDisplay* display() { return gdk_display_get_default(); }

}  // namespace

// The name stays unset when the model is null or empty, and a non-positive scale counts as 1. The
// full area and the work area both use this monitor's scale: a geometry x of 1920 at scale 2 gives
// 3840.
Monitor monitor_info(GdkMonitor* monitor) {
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor); model && *model) m.name = model;
  double scale = gdk_monitor_get_scale_factor(monitor);
  if (scale <= 0) scale = 1.0;
  m.scale_factor = scale;
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &w);
  m.position = {to_physical(g.x, scale), to_physical(g.y, scale)};
  m.size = {to_physical_size(g.width, scale), to_physical_size(g.height, scale)};
  m.work_position = {to_physical(w.x, scale), to_physical(w.y, scale)};
  m.work_size = {to_physical_size(w.width, scale), to_physical_size(w.height, scale)};
  return m;
}

// GTK's widget scale is an integer; 0 or less is read as 1.0, so the callers never multiply by
// zero.
double window_scale(const WindowRecord& record) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record.window));
  return scale > 0 ? scale : 1.0;
}

// The frame counts only if it contains the window on all four sides. A frame of (0, 0, 10, 10)
// around a window at (100, 50) fails, so (100, 50) is returned.
GdkPoint frame_corner(const GdkRectangle& frame, const GdkRectangle& window) {
  const bool around = frame.x <= window.x && frame.y <= window.y && frame.x + frame.width >= window.x + window.width &&
                      frame.y + frame.height >= window.y + window.height;
  return around ? GdkPoint{frame.x, frame.y} : GdkPoint{window.x, window.y};
}

// A mapped window takes the frame's corner from frame_corner. An unmapped one falls back to the
// position GTK itself reports. Either result is scaled by the window's scale.
PhysicalPosition outer_position_of(const WindowRecord& record) {
  double scale = window_scale(record);
  int x = 0, y = 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(record.window));
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(record.window))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    // Asked of the server each time, unlike the frame, which GDK answers from its last configure
    // event when the server's answer fails mid-move: that is the window's place in the manager's
    // frame, (0, 0), which is no frame around the window.
    GdkRectangle own{0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
    // Fills only own.x and own.y; the width and height were set from the GdkWindow above.
    gdk_window_get_origin(gdk, &own.x, &own.y);
    GdkPoint corner = frame_corner(frame, own);
    x = corner.x;
    y = corner.y;
  } else {
    gtk_window_get_position(record.window, &x, &y);
  }
  return {to_physical(x, scale), to_physical(y, scale)};
}

// The logical size gtk_window_get_size reports, multiplied by the window's integer scale.
PhysicalSize inner_size_of(const WindowRecord& record) {
  double scale = window_scale(record);
  int w = 0, h = 0;
  gtk_window_get_size(record.window, &w, &h);
  return {to_physical_size(w, scale), to_physical_size(h, scale)};
}

// Fails only without a display; having no primary monitor gives an empty optional, not a failure.
Result<std::optional<Monitor>> primary_monitor() {
  return on_main<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = display();
    if (!d) return Result<std::optional<Monitor>>::fail("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_info(m));
  });
}

// Monitors come in GDK's index order, which monitor_from_point walks in turn.
Result<std::vector<Monitor>> available_monitors() {
  return on_main<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* d = display();
    if (!d) return Result<std::vector<Monitor>>::fail("no display");
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) out.push_back(monitor_info(gdk_display_get_monitor(d, i)));
    return out;
  });
}

// The point is compared in physical pixels, left and top edges inclusive, right and bottom
// exclusive. With monitors spanning 0–1920 and 1920–3840, x = 1920 lands on the second. The first
// match wins, and a failure of available_monitors passes through with its message.
Result<std::optional<Monitor>> monitor_from_point(double x, double y) {
  auto all = available_monitors();
  if (!all) return Result<std::optional<Monitor>>::fail(all.error());
  for (const Monitor& m : all.value()) {
    double left = m.position.x, top = m.position.y;
    if (x >= left && x < left + m.size.width && y >= top && y < top + m.size.height) return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>{};
}

// A null display, or a missing seat or pointer, gives nullopt.
std::optional<PointerState> pointer_state(GdkDisplay* d) {
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  PointerState state;
  state.device = pointer;
  GdkModifierType mask{};
  // Asked of the server, not taken from events: a window manager's grab keeps those from us.
  gdk_window_get_device_position(gdk_screen_get_root_window(gdk_display_get_default_screen(d)), pointer, &state.x,
                                 &state.y, &mask);
  // The first set bit in this order wins, so holding buttons 1 and 3 reports 1.
  static const std::pair<GdkModifierType, int> buttons[] = {
      {GDK_BUTTON1_MASK, 1}, {GDK_BUTTON2_MASK, 2}, {GDK_BUTTON3_MASK, 3}, {GDK_BUTTON4_MASK, 4}, {GDK_BUTTON5_MASK, 5}};
  for (auto [bit, number] : buttons) {
    if ((mask & bit) != 0) {
      state.button = number;
      break;
    }
  }
  return state;
}

// True when any of buttons 1 to 5 is held. A missing display also ends in "no pointer device".
Result<bool> pointer_button_held() {
  return on_main<bool>([]() -> Result<bool> {
    auto state = pointer_state(display());
    if (!state) return Result<bool>::fail("no pointer device");
    return state->button != 0;
  });
}

// The logical position is scaled by the monitor under the pointer, or by 1 when none is found: x =
// 500 at scale 2 gives 1000.
Result<PointerPosition> cursor_position() {
  return on_main<PointerPosition>([]() -> Result<PointerPosition> {
    GdkDisplay* d = display();
    if (!d) return Result<PointerPosition>::fail("no display");
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Result<PointerPosition>::fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    double scale = m ? gdk_monitor_get_scale_factor(m) : 1.0;
    return PointerPosition{x * scale, y * scale};
  });
}

}  // namespace cv::platform
