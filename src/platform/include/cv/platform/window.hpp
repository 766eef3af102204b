#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cv/core/json.hpp"
#include "cv/platform/geometry.hpp"
#include "cv/platform/result.hpp"

// Top-level windows, each holding one web view that shows a page of the application's own origin.
//
// A `Window` is a small copyable handle (label + identity). Every method may be called from any
// thread: on the main thread it acts at once, elsewhere it posts the work to the main thread and
// waits for its answer. A handle whose window was destroyed answers "window not found".
namespace cv::platform {

class Window;

// What a window reports to its event handler. All handlers run on the main thread.
struct WindowEvent {
  enum class Kind {
    close_requested,  // the user or window manager asked to close; call prevent_close() to veto
    moved,            // `position`: the new outer position, physical pixels
    resized,          // `size`: the new inner size, physical pixels
    focused,          // `focused`: gained (true) or lost (false)
    scale_changed,    // `scale_factor`: the new factor
    destroyed,        // the window is gone; the handle answers "window not found" from now on
  };
  Kind kind = Kind::moved;
  PhysicalPosition position;
  PhysicalSize size;
  bool focused = false;
  double scale_factor = 1.0;

  // Only meaningful for close_requested: keeps the window (and its page) alive.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

// A page load of a window's web view, reloads included.
struct PageLoadEvent {
  enum class Kind { started, finished };
  Kind kind;
  std::string url;
};

using PageLoadHandler = std::function<void(const Window&, const PageLoadEvent&)>;
// Told once per window: its first page has finished loading and drawn its first frame (or that
// frame cannot be waited for). A hidden window draws no frames, so it may never be told.
using FirstFrameHandler = std::function<void(const Window&)>;

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct ShapeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ShapeRect&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct WindowSpec {
  std::string label;
  // Page path relative to the origin: "index.html" opens the origin itself (corvane://localhost),
  // anything else opens corvane://localhost/<page>.
  std::string page = "index.html";
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // outer frame, logical pixels; none lets the WM place it
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;   // window and web view
  bool always_on_top = false;
  bool focused = true;        // takes the focus when shown
  bool skip_taskbar = false;
  bool visible = true;
  // The application's page initialisation script: runs at document start in the top frame of
  // own-origin documents only, after the bridge's own scripts and before the page's scripts.
  // (Files dropped on the window always reach the page as ordinary web drag-and-drop events.)
  std::string init_script;
  PageLoadHandler on_page_load;  // optional
  FirstFrameHandler on_first_frame;  // optional
};

class Window {
 public:
  Window() = default;
  const std::string& label() const { return label_; }
  bool valid() const { return id_ != 0; }

  // Replaces the window's event handler (one per window; the last one set wins).
  void set_event_handler(WindowEventHandler handler) const;

  Status show() const;          // maps the window; does not take the focus by itself
  Status hide() const;          // unmaps it; the page stays loaded
  Status unminimize() const;
  Status set_focus() const;     // raises and focuses (present)
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;

  Result<double> scale_factor() const;
  Result<PhysicalPosition> outer_position() const;  // top-left of the frame, physical pixels
  Result<PhysicalSize> inner_size() const;          // content area, physical pixels
  Result<PhysicalSize> outer_size() const;
  // The monitor that holds the largest part of the window; none when it lies off every monitor.
  Result<std::optional<Monitor>> current_monitor() const;

  // Moves the outer frame to a logical position.
  Status set_position(LogicalPosition position) const;
  // Sets the inner size in logical pixels. Works for non-resizable windows too (there it changes
  // the size request, since the window manager ignores plain resizes of such windows).
  Status set_size(LogicalSize size) const;

  // The parts of the window that show something, in logical pixels of its content area; none for
  // the whole window. Elsewhere the pointer reaches the windows behind, and where no compositor
  // makes the window's clear pixels see-through the rest is not drawn either (it would be black).
  Status set_shape(std::optional<std::vector<ShapeRect>> shown) const;

  // Starts a native move-drag of the window with the pointer. Refused ("no mouse button is
  // pressed") when no button is held: a drag begun without a button sticks to the pointer.
  Status start_dragging() const;

  // Replaces the page initialisation script of the window's view; it takes effect at the next
  // page load.
  Status set_init_script(std::string script) const;
  // Runs the view's page initialisation script once more in the document it
  // shows now (own-origin top frame only, as at load), so what the script sets
  // changes without a reload.
  Status rerun_init_script() const;
  Status reload() const;
  // The URL the web view currently shows.
  Result<std::string> url() const;

  // Sends an event to this window's pages ({event, payload} to the listeners of that name).
  Status emit(const std::string& event, const Json& payload = nullptr) const;

  // Asks the window to close as the window manager would: the event handler gets close_requested
  // and may veto it; otherwise the window is destroyed.
  Status close() const;
  // Destroys the window for good (no close request is raised).
  Status destroy() const;

  friend bool operator==(const Window& a, const Window& b) { return a.id_ == b.id_; }

 private:
  friend struct WindowAccess;
  Window(std::string label, std::uint64_t id) : label_(std::move(label)), id_(id) {}
  std::string label_;
  std::uint64_t id_ = 0;
};

// Builds a window from its settings. Fails when the label is taken ("a window with the label `x`
// already exists"), when the application is not initialised, or when GTK cannot build it.
// Main thread or any thread (waits for the main thread).
Result<Window> create_window(const WindowSpec& spec);

// The window with that label, if it exists.
std::optional<Window> get_window(const std::string& label);

// Every live window, in creation order.
std::vector<Window> windows();

// For a user's explicit wish to see the windows again: the pages that a crash loop of their web
// process left blank are loaded once more, and their count of ends starts again. Pages that are
// shown are left alone. Any thread.
void reload_pages_left_blank();

}  // namespace cv::platform
