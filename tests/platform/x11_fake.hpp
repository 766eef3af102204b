#pragma once
// Kept apart from the shell's headers: Xlib defines macros (Status, None, Bool) that clash.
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

}  // namespace test
