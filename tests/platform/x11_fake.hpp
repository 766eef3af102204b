#pragma once
// Kept apart from the shell's headers: Xlib defines macros (Status, None, Bool) that clash.
#include <vector>

namespace test {

// Announces, as a window manager would, a work area that leaves `top_panel` pixels free at the
// top of the screen; removed again on destruction.
class FakeWorkArea {
 public:
  explicit FakeWorkArea(int top_panel);
  ~FakeWorkArea();
  bool ok() const { return display_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void* display_ = nullptr;
  unsigned long check_ = 0;
  int width_ = 0, height_ = 0;
};

// Takes the screen's XEmbed tray selection, as a panel with an old-style system tray does; gives it
// up on destruction.
class FakeXembedTray {
 public:
  FakeXembedTray();
  ~FakeXembedTray();
  bool ok() const { return display_ != nullptr && owned_; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  bool owned_ = false;
};

// A window manager that grants what windows ask for as soon as serve() reads it, except that it can
// hold back requests that change a window's size, as a busy window manager answers late. Takes the
// screen's redirect on a connection of its own, so its X server must have no other window manager.
class FakeWindowManager {
 public:
  FakeWindowManager();
  ~FakeWindowManager();
  bool ok() const { return display_ != nullptr && redirected_; }
  // Answers the requests that arrived; a round trip first, so none the server took before is missed.
  void serve();
  // Letting go grants the held requests in the order they came.
  void hold_sizes(bool hold);
  // What was granted to the window mapped last, in order; a part the request did not ask for is -1.
  struct Granted {
    int x, y, width, height;
  };
  const std::vector<Granted>& granted() const { return granted_; }
  bool mapped() const { return watched_ != 0; }

 private:
  struct Request {
    unsigned long window, mask;
    int x, y, width, height, border;
  };
  void grant(const Request& r);
  void* display_ = nullptr;
  bool redirected_ = false;
  bool holding_ = false;
  unsigned long watched_ = 0;
  std::vector<Request> held_;
  std::vector<Granted> granted_;
};

}  // namespace test
