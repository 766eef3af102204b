// Where a window takes the pointer and, without a compositor, where it is drawn.
#include "internal.hpp"

namespace cv::platform {

namespace {

// GDK's GL drawing into a window cut to its shape leaves the window's top rows undrawn (black):
// once its shape is cut the view draws without GL. It stays so when a compositor starts later:
// switching back makes WebKit rebuild its drawing, and the page takes no input meanwhile.
void draw_for_cut(WindowRecord& r) {
  WebKitSettings* settings = webkit_web_view_get_settings(r.view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}


// The input shape always follows what the window shows, on the window and on the frames a window
// manager put it in; the drawing only needs cutting where no compositor blends the window's clear
// pixels with what lies behind.
void apply_shape(WindowRecord& r) {
  GtkWidget* widget = GTK_WIDGET(r.window);
  if (!r.shape) {
    gtk_widget_input_shape_combine_region(widget, nullptr);
    gtk_widget_shape_combine_region(widget, nullptr);
    shape_frame_input(r.window, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const ShapeRect& part : *r.shape) {
    cairo_rectangle_int_t rect{part.x, part.y, part.width, part.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_input_shape_combine_region(widget, region);
  shape_frame_input(r.window, region);
  bool cut = gdk_screen_is_composited(gtk_widget_get_screen(widget)) == 0;
  gtk_widget_shape_combine_region(widget, cut ? region : nullptr);
  if (cut) draw_for_cut(r);
  cairo_region_destroy(region);
}

// A window manager puts the window into a new frame each time it is shown.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto* record = find_record(reinterpret_cast<std::uintptr_t>(data)); record && record->shape) apply_shape(*record);
  return FALSE;
}

// The pointer that leaves across an empty part of the window's shape is reported leaving at a point
// still inside the view. WebKit places the pointer by that point, so the page would keep it over
// itself and never hear that it left; it is told the pointer went just past the view's left edge.
gboolean on_view_leave(GtkWidget* view, GdkEventCrossing* event, gpointer) {
  if (event->mode != GDK_CROSSING_NORMAL || event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  GtkAllocation area{};
  gtk_widget_get_allocation(view, &area);
  if (event->x >= 0 && event->y >= 0 && event->x < area.width && event->y < area.height) {
    event->x_root -= event->x + 1;
    event->x = -1;
  }
  return FALSE;
}

// A compositor may start or stop while the shell runs.
void on_composited_changed(GdkScreen*, gpointer) {
  if (AppState* app = app_state())
    for (auto& record : app->windows)
      if (record->shape) apply_shape(*record);
}

}  // namespace

Status Window::set_shape(std::optional<std::vector<ShapeRect>> shown) const {
  return with_record<Done>(*this, [shown = std::move(shown)](WindowRecord& r) -> Status {
    static bool following = false;
    if (!following) {
      following = true;
      g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(r.window)), "composited-changed",
                       G_CALLBACK(on_composited_changed), nullptr);
    }
    if (!r.shape_follows_map) {
      r.shape_follows_map = true;
      g_signal_connect(r.window, "map-event", G_CALLBACK(on_map),
                       reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(r.id)));
      g_signal_connect(r.view, "leave-notify-event", G_CALLBACK(on_view_leave), nullptr);
    }
    r.shape = shown;
    apply_shape(r);
    return ok_status();
  });
}

}  // namespace cv::platform
