// A window moved by the window manager with the pointer.
#include "internal.hpp"

namespace cv::platform {

namespace {

// The manager's move grabs the pointer, so the page never gets the release of the press that
// started it: WebKit would hold the button down, keep the pointer captured and take the next
// press for a move. The page gets that release now, where the press was.
void release_press(WindowRecord& r, const PointerState& pointer) {
  GtkWidget* view = GTK_WIDGET(r.view);
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  if (!target) return;
  int wx = 0, wy = 0;
  gdk_window_get_origin(target, &wx, &wy);
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = GDK_WINDOW(g_object_ref(target));
  release->button.send_event = TRUE;
  release->button.time = GDK_CURRENT_TIME;
  release->button.x = pointer.x - wx;
  release->button.y = pointer.y - wy;
  release->button.x_root = pointer.x;
  release->button.y_root = pointer.y;
  release->button.button = static_cast<guint>(pointer.button);
  release->button.state = static_cast<GdkModifierType>(GDK_BUTTON1_MASK << (pointer.button - 1));
  gdk_event_set_device(release, pointer.device);
  gtk_widget_event(view, release);
  gdk_event_free(release);
}

}  // namespace

Status Window::start_dragging() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (!gdk) return Status::fail("the window is not shown");
    auto pointer = pointer_state(gdk_window_get_display(gdk));
    if (!pointer) return Status::fail("no pointer device");
    // Without a held button the window manager would glue the window to the pointer.
    if (pointer->button == 0) return Status::fail("no mouse button is pressed");
    gtk_window_begin_move_drag(r.window, pointer->button, pointer->x, pointer->y, GDK_CURRENT_TIME);
    release_press(r, *pointer);
    return ok_status();
  });
}

}  // namespace cv::platform
