#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/bubble/geometry.hpp"
#include "cv/core/json.hpp"

// What the task ball needs of the window layer. The GTK adapter implements it on the real
// windows; tests use a fake. Every query can fail; a failure carries the window layer's text.
namespace cv::bubble {

template <class T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result fail(std::string text) { return Result{std::nullopt, std::move(text)}; }
  bool is_ok() const { return value.has_value(); }
};

// Success or the window layer's error text.
struct Status {
  bool ok = true;
  std::string error;

  static Status success() { return {}; }
  static Status failure(std::string text) { return Status{false, std::move(text)}; }
};

struct PhysPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class PageLoad { started, finished };

// Everything the window "bubble" is built with. Positions and sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // embedded file path, e.g. "bubble.html"
  std::string title;
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  double min_width = 1;
  double min_height = 1;
  bool resizable = false;
  bool visible = true;
  bool transparent = true;
  bool decorations = false;
  bool always_on_top = true;
  bool focused = false;
  bool skip_taskbar = true;
  std::string init_script;
  std::function<void(PageLoad, const std::string& url)> on_page_load;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Status build_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) = 0;

  // Queries on a window.
  virtual Result<double> scale_factor(std::string_view label) = 0;
  virtual Result<PhysPoint> outer_position(std::string_view label) = 0;
  virtual Result<PhysSize> inner_size(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;

  // Changes to a window, logical pixels. `rest` is where the collapsed ball stood, in the resized
  // window: the window keeps taking the pointer there (see `pointer_parts`).
  virtual Status set_size(std::string_view label, double width, double height, std::optional<Point> rest) = 0;
  virtual Status move(std::string_view label, double x, double y) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status start_drag(std::string_view label) = 0;

  // Queries on the display.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> monitor_at(double px, double py) = 0;
  virtual Result<std::pair<double, double>> cursor_position() = 0;
  // Whether a pointer button is down, as the X server holds it (a window manager's move grabs the
  // pointer, so the release never reaches our windows).
  virtual Result<bool> pointer_button_held() = 0;

  // Un-minimises, shows and focuses the window "main" when it exists.
  virtual void show_main() = 0;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Runs fn on the main thread later; false once the main loop has ended.
  virtual bool post_main(std::function<void()> fn) = 0;
};

using TimePoint = std::chrono::steady_clock::time_point;

// Monotonic time and delayed callbacks. Callbacks never run on the main thread and never wait
// behind the shell's other tasks.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual TimePoint now() = 0;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Whole milliseconds from `since` to `now`, truncated.
inline std::int64_t elapsed_ms(TimePoint since, TimePoint now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace cv::bubble
