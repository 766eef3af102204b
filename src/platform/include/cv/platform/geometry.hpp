#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cv/platform/result.hpp"

// Monitors and the pointer. Physical pixels are logical pixels times the scale factor of the
// monitor (or window) concerned. Every function may be called from any thread: off the main
// thread it waits for the main thread's answer (never call it while holding a lock the main
// thread may take). Each query fails with an error text when the display cannot answer, and with
// "event loop has ended" once the main loop is gone.
namespace cv::platform {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  std::optional<std::string> name;  // the connector/model name, when the display reports one
  PhysicalPosition position;        // whole monitor, physical pixels
  PhysicalSize size;
  PhysicalPosition work_position;   // the part not taken by panels and docks, physical pixels
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

// The primary monitor; none when the display names no primary monitor.
Result<std::optional<Monitor>> primary_monitor();

// Every monitor in the display's own order.
Result<std::vector<Monitor>> available_monitors();

// The monitor whose physical rectangle contains the physical point (left/top edges inclusive,
// right/bottom exclusive); none when no monitor contains it. Our own containment test, so a
// point off every monitor is never mapped to the nearest one.
Result<std::optional<Monitor>> monitor_from_point(double x, double y);

// The pointer position in physical pixels.
struct PointerPosition {
  double x = 0;
  double y = 0;
};
Result<PointerPosition> cursor_position();

// Whether a pointer button is down now, as the X server has it.
Result<bool> pointer_button_held();

}  // namespace cv::platform
