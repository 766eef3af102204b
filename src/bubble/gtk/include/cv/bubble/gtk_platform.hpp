/*
 * Declares the GTK-backed implementation of the ball's Platform interface. Each override forwards
 * to cv::platform, either for the window named by its label or for the display as a whole, and
 * converts that layer's types and results into the ball's own.
 */
#pragma once
#include "cv/bubble/platform.hpp"

namespace cv::bubble {

// The ball's view of the window layer, on cv::platform. Callable from any thread: off the main
// thread each call waits for the main thread's answer.
class GtkPlatform final : public Platform {
 public:
  Status build_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<PhysPoint> outer_position(std::string_view label) override;
  Result<PhysSize> inner_size(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  // A successful resize also reshapes where the window takes the pointer, to what the new size
  // shows plus the round ball at `rest`.
  Status set_size(std::string_view label, double width, double height, std::optional<Point> rest) override;
  Status move(std::string_view label, double x, double y) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status start_drag(std::string_view label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> monitor_at(double px, double py) override;
  Result<std::pair<double, double>> cursor_position() override;
  Result<bool> pointer_button_held() override;
  // Does nothing when no window "main" exists.
  void show_main() override;
  void emit_all(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  // Hands fn to the window layer's own main-thread queue.
  bool post_main(std::function<void()> fn) override;
};

}  // namespace cv::bubble
