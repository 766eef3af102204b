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
  XChangeProperty(d, check, wm_check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&workarea), 1);
  long area[4] = {0, top_panel, width_, height_ - top_panel};
  XChangeProperty(d, root, workarea, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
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
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, w, CurrentTime);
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
