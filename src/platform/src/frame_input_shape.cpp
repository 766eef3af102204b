// Kept apart from the shell's headers: Xlib defines macros (Status, None, Bool) that clash.
#include <cairo.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace cv::platform {

// A reparenting window manager puts a window into frames of its own. Those take the pointer over
// their whole area unless their input region says otherwise, and managers copy only the drawn
// shape of the window onto them: with a compositor, where the drawing is not cut, nothing would
// pass. Each frame up to the root therefore gets the window's input region, in its own place.
void shape_frame_input(GtkWindow* window, const cairo_region_t* region) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window self = GDK_WINDOW_XID(gdk);
  const int scale = gdk_window_get_scale_factor(gdk);
  std::vector<XRectangle> rects;
  for (int i = 0, n = region ? cairo_region_num_rectangles(region) : 0; i < n; ++i) {
    cairo_rectangle_int_t r{};
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back(XRectangle{static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                               static_cast<unsigned short>(r.width * scale),
                               static_cast<unsigned short>(r.height * scale)});
  }
  // A frame may go away at any moment (the manager ends, the window is withdrawn).
  gdk_x11_display_error_trap_push(display);
  for (::Window current = self;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(xdisplay, current, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == 0 || parent == root) break;
    int dx = 0, dy = 0;
    ::Window child = 0;
    XTranslateCoordinates(xdisplay, self, parent, 0, 0, &dx, &dy, &child);
    if (region) {
      XShapeCombineRectangles(xdisplay, parent, ShapeInput, dx, dy, rects.data(), static_cast<int>(rects.size()),
                              ShapeSet, Unsorted);
    } else {
      XShapeCombineMask(xdisplay, parent, ShapeInput, 0, 0, None, ShapeSet);
    }
    current = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace cv::platform
