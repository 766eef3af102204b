#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Display-free geometry of the task ball: frames and work areas in logical pixels.
namespace cv::bubble {

// The ball's frame: position of the outer frame, size of the inner area (they coincide, the
// window has no decorations).
struct BubbleFrame {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const BubbleFrame&) const = default;
};

// One monitor's work area in logical pixels.
struct WorkArea {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  bool operator==(const WorkArea&) const = default;
};

// A monitor as the window layer reports it: work area in physical pixels and its scale factor.
struct Monitor {
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

inline constexpr double kCollapsedSize = 48;
inline constexpr double kDefaultRightMargin = 12;
inline constexpr double kInsideTolerance = 0.5;
// The ball counts as collapsed (its position is worth saving, a drag may start) up to this size.
inline constexpr double kCollapsedLimit = 49;

// Physical work area divided by the monitor's own scale; nothing rounded.
WorkArea work_area_of(const Monitor& monitor);

// "WorkArea { left: 0.0, top: 27.0, width: 1920.0, height: 1053.0 }".
std::string debug_text(const WorkArea& area);

// A float the way the log shows it: shortest exact decimal, at least one digit after the point.
std::string debug_f64(double value);

// Fixed point with one decimal: 24.6, 1812.0, -3.5.
std::string fixed1(double value);

// Whether the frame lies in the area, allowing 0.5 on every side; NaN is never inside.
bool inside_area(const WorkArea& area, double x, double y, double w, double h);

// The clamp rule proper, given the work areas already collected (in order, without repeats).
// `preferred` wins as target when given; otherwise the area with the largest overlap, the earlier
// one on ties, else the first. A frame inside any area comes back unchanged.
Point clamp_into_areas(const std::vector<WorkArea>& areas, const std::optional<WorkArea>& preferred,
                       double x, double y, double w, double h);

// Default place of the collapsed ball in a work area: 12 px inside the right edge, centred
// vertically, never past the left or top edge.
Point default_position_in(const WorkArea& area);

// A logical coordinate as stored in the preferences: rounded half away from zero, saturated to
// 32 bits, NaN as 0.
std::int32_t saved_coord(double value);

// Size of a named layout; every name but "toast" and "panel" gives the collapsed ball.
std::pair<double, double> layout_size(std::string_view name);

// A rectangle of whole logical pixels within the window.
struct PartRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const PartRect&) const = default;
};

// What the ball's page shows at a layout's size, as the page draws it: the round ball in the
// top-right corner and, beside it, the toast strip or the panel. Rounded shapes come as one
// rectangle per run of rows of equal width. None for a size that is no layout's.
std::optional<std::vector<PartRect>> shown_parts(double width, double height);

// Where the window at a layout's size takes the pointer: what it shows and, given `rest` (the
// top-left corner of the collapsed ball's place, in the window), the round ball there as well.
std::optional<std::vector<PartRect>> pointer_parts(double width, double height, std::optional<Point> rest);

}  // namespace cv::bubble
