#include "x11_fake.hpp"

#include <initializer_list>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace test {

FakeWorkArea::FakeWorkArea(int top_panel) {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  ::Window root = DefaultRootWindow(d);
  width_ = DisplayWidth(d, DefaultScreen(d));
  height_ = DisplayHeight(d, DefaultScreen(d));
  ::Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  check_ = check;
  Atom wm_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
  Atom workarea = XInternAtom(d, "_NET_WORKAREA", False);
  XChangeProperty(d, root, wm_check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  // The check window names itself as well as being named by the root, which is how clients tell a
  // live window manager from a stale root property.
  XChangeProperty(d, check, wm_check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&workarea), 1);
  // Format-32 properties are passed to Xlib as longs. For example, top_panel 30 on a 1920x1080
  // screen gives x 0, y 30, width 1920, height 1050.
  long area[4] = {0, top_panel, width_, height_ - top_panel};
  XChangeProperty(d, root, workarea, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  // Waits until the server has applied the properties, so a test reading them on another
  // connection sees them.
  XSync(d, False);
}

FakeWorkArea::~FakeWorkArea() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  ::Window root = DefaultRootWindow(d);
  for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_WORKAREA"})
    XDeleteProperty(d, root, XInternAtom(d, name, False));
  XDestroyWindow(d, check_);
  XCloseDisplay(d);
}

FakeXembedTray::FakeXembedTray() {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  ::Window root = DefaultRootWindow(d);
  ::Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  window_ = w;
  // The selection name is per screen, so screen 0 gives _NET_SYSTEM_TRAY_S0.
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  // Reads the owner back from the server; ok() is false unless this window holds the selection.
  owned_ = XGetSelectionOwner(d, selection) == w;
  XSync(d, False);
}

FakeXembedTray::~FakeXembedTray() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  XDestroyWindow(d, window_);  // the selection goes with its owner window
  XCloseDisplay(d);
}

}  // namespace test

namespace test {
namespace {

// Kept at namespace scope because an Xlib error handler receives no user data to report through.
bool g_redirect_refused = false;

int note_refusal(Display*, XErrorEvent* e) {
  // BadAccess is the error the server sends when another client already selects
  // SubstructureRedirect on the root; other errors are ignored.
  if (e->error_code == BadAccess) g_redirect_refused = true;
  return 0;
}

}  // namespace

FakeWindowManager::FakeWindowManager() {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  g_redirect_refused = false;
  // Drains anything pending first, so only errors from the select below arrive while note_refusal
  // is installed.
  XSync(d, False);
  auto previous = XSetErrorHandler(note_refusal);
  XSelectInput(d, DefaultRootWindow(d), SubstructureRedirectMask);
  // Errors come back asynchronously; this round trip delivers the select's error before the
  // previous handler is put back.
  XSync(d, False);
  XSetErrorHandler(previous);
  redirected_ = !g_redirect_refused;
}

FakeWindowManager::~FakeWindowManager() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void FakeWindowManager::serve() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  XSync(d, False);
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    // Every requested window is mapped, but only the last one mapped is watched and recorded in
    // granted_.
    if (e.type == MapRequest) {
      XMapWindow(d, e.xmaprequest.window);
      watched_ = e.xmaprequest.window;
    } else if (e.type == ConfigureRequest) {
      const XConfigureRequestEvent& c = e.xconfigurerequest;
      // Keeps only the position, size and border bits, so sibling and stacking requests are never
      // passed on.
      Request r{c.window, c.value_mask & (CWX | CWY | CWWidth | CWHeight | CWBorderWidth), c.x, c.y, c.width, c.height,
                c.border_width};
      XWindowAttributes now;
      // A request counts as a resize only if it asks for a width or height that differs from the
      // current one. Asking for width 800 on an 800-wide window is granted at once, even while
      // holding. If the attributes cannot be read, the request is granted directly.
      bool resizes = XGetWindowAttributes(d, c.window, &now) &&
                     (((r.mask & CWWidth) && r.width != now.width) || ((r.mask & CWHeight) && r.height != now.height));
      if (holding_ && resizes) {
        held_.push_back(r);
      } else {
        grant(r);
      }
    }
  }
  XSync(d, False);
}

void FakeWindowManager::hold_sizes(bool hold) {
  holding_ = hold;
  if (hold) return;
  for (const auto& r : held_) grant(r);
  held_.clear();
  if (display_) XSync(static_cast<Display*>(display_), False);
}

void FakeWindowManager::grant(const Request& r) {
  XWindowChanges changes{};
  changes.x = r.x;
  changes.y = r.y;
  changes.width = r.width;
  changes.height = r.height;
  changes.border_width = r.border;
  XConfigureWindow(static_cast<Display*>(display_), r.window, static_cast<unsigned>(r.mask), &changes);
  if (r.window != watched_) return;
  // An unrequested part is recorded as -1. A request with mask CWWidth|CWHeight for 640x480
  // records {-1, -1, 640, 480}.
  auto part = [&](unsigned long bit, int value) { return (r.mask & bit) ? value : -1; };
  granted_.push_back({part(CWX, r.x), part(CWY, r.y), part(CWWidth, r.width), part(CWHeight, r.height)});
}

}  // namespace test
