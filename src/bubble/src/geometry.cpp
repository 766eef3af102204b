/*
 * Holds the bubble's pure geometry: monitor rectangles scaled into work areas, inside tests and
 * clamping of a rectangle into those areas, default places and layout sizes, number text for logs,
 * and the window's shown shape as row rectangles for each known layout size.
 */
#include "cv/bubble/geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cv::bubble {

namespace {

// Callers pass hi through std::max with lo, so hi is never below lo and lo wins when the rectangle
// is larger than the area.
double clamp_to(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Touching edges give zero, e.g. area left 0 width 100 with x 100 gives ow 0; x 90, w 20 gives ow
// 10.
double overlap(const WorkArea& a, double x, double y, double w, double h) {
  double ow = std::min(x + w, a.left + a.width) - std::max(x, a.left);
  double oh = std::min(y + h, a.top + a.height) - std::max(y, a.top);
  if (ow <= 0 || oh <= 0) return 0;
  return ow * oh;
}

}  // namespace

// Divides every field by the monitor's scale, e.g. width 3840 at scale 2 gives 1920.
WorkArea work_area_of(const Monitor& m) {
  return WorkArea{static_cast<double>(m.x) / m.scale, static_cast<double>(m.y) / m.scale,
                  static_cast<double>(m.width) / m.scale, static_cast<double>(m.height) / m.scale};
}

// Uses to_chars' shortest round-trip text; magnitudes under 1e-4 or from 1e16 up go scientific,
// the rest fixed with ".0" added to whole numbers, so 12 gives "12.0" and 0 gives "0.0".
std::string debug_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  double mag = std::fabs(value);
  if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
    auto e = text.find('e');
    std::string mant = text.substr(0, e);
    std::string exp = text.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    // Leading zeros go but one digit always stays: "05" becomes "5", "00" becomes "0".
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The largest finite double prints with 309 integer digits in "%.1f", so 400 bytes hold any value
// with sign, point and terminator.
std::string fixed1(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::string debug_text(const WorkArea& a) {
  return "WorkArea { left: " + debug_f64(a.left) + ", top: " + debug_f64(a.top) +
         ", width: " + debug_f64(a.width) + ", height: " + debug_f64(a.height) + " }";
}

bool inside_area(const WorkArea& a, double x, double y, double w, double h) {
  return x >= a.left - kInsideTolerance && y >= a.top - kInsideTolerance &&
         x + w <= a.left + a.width + kInsideTolerance && y + h <= a.top + a.height + kInsideTolerance;
}

// Returns the place unchanged when there are no areas or it already fits one of them within the
// tolerance; otherwise it picks the preferred area, else the one overlapping most (the first on
// ties), and clamps into it.
Point clamp_into_areas(const std::vector<WorkArea>& areas, const std::optional<WorkArea>& preferred,
                       double x, double y, double w, double h) {
  if (areas.empty()) return {x, y};
  for (const auto& a : areas) {
    if (inside_area(a, x, y, w, h)) return {x, y};
  }
  WorkArea target;
  if (preferred) {
    target = *preferred;
  } else {
    const WorkArea* best = nullptr;
    double best_overlap = 0;
    for (const auto& a : areas) {
      double o = overlap(a, x, y, w, h);
      if (o > 0 && (best == nullptr || o > best_overlap)) {
        best = &a;
        best_overlap = o;
      }
    }
    // With no overlap at all, the first listed area is used.
    target = best ? *best : areas.front();
  }
  // The right and bottom edges are pulled inside, e.g. left 0, width 1920, w 60, x 1900 gives
  // 1860.
  double nx = clamp_to(x, target.left, std::max(target.left, target.left + target.width - w));
  double ny = clamp_to(y, target.top, std::max(target.top, target.top + target.height - h));
  return {nx, ny};
}

// Puts the collapsed ball kDefaultRightMargin in from the right edge and centred vertically; an
// area too small for it keeps the left or top edge.
Point default_position_in(const WorkArea& a) {
  double x = clamp_to(a.left + a.width - kCollapsedSize - kDefaultRightMargin, a.left,
                      std::max(a.left, a.left + a.width - kCollapsedSize));
  double y = clamp_to(a.top + (a.height - kCollapsedSize) / 2, a.top,
                      std::max(a.top, a.top + a.height - kCollapsedSize));
  return {x, y};
}

// Rounds half away from zero and saturates at the int32 limits: 12.5 gives 13, -12.5 gives -13,
// 3e9 gives 2147483647; NaN gives 0.
std::int32_t saved_coord(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(r);
}

// Any other name, "collapsed" included, gets the collapsed square.
std::pair<double, double> layout_size(std::string_view name) {
  if (name == "toast") return {260, 60};
  if (name == "panel") return {260, 300};
  return {kCollapsedSize, kCollapsedSize};
}

namespace {

// A rectangle with corners rounded to radius r, as rows: each row inset by the arc, rows of equal
// inset joined.
void add_rounded(std::vector<PartRect>& out, int x, int y, int w, int h, double r) {
  // A run_inset of -1 means no open run; the extra pass at row h has inset -1, which differs from
  // every real inset and so flushes the last run.
  int run_start = 0, run_inset = -1;
  for (int row = 0; row <= h; ++row) {
    int inset = -1;
    if (row < h) {
      double centre = row + 0.5, dy = 0;
      if (centre < r) dy = r - centre;
      if (centre > h - r) dy = centre - (h - r);
      // For the 36 px ball (r 18), row 0 has dy 17.5 and inset round(18 - 4.21) = 14, while rows
      // 17 and 18 have dy 0.5 and inset 0.
      inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    }
    if (inset == run_inset) continue;
    // A run whose insets meet or cross leaves no width and is dropped.
    if (run_inset >= 0 && w - 2 * run_inset > 0)
      out.push_back(PartRect{x + run_inset, y + run_start, w - 2 * run_inset, row - run_start});
    run_start = row;
    run_inset = inset;
  }
}

// The page's boxes (bubble.css): the 36 px ball 6 px inside the top-right corner, the toast and the
// panel 212 px wide at the left edge.
constexpr int kBallInset = 6, kBallSize = 36, kSideWidth = 212;
constexpr int kToastTop = 8, kToastHeight = 30, kToastRadius = 12;
constexpr int kPanelMargin = 6, kPanelRadius = 14;

// The round ball of a ball-sized square whose right edge is at `right`.
void add_ball(std::vector<PartRect>& out, int right, int top) {
  // Radius half the size makes the square a full circle, inset 6 px from the top and right.
  add_rounded(out, right - kBallInset - kBallSize, top + kBallInset, kBallSize, kBallSize, kBallSize / 2.0);
}

}  // namespace

// Matches the size to a layout within half a unit and gives nullopt for any other size; the ball
// is always added, and the toast or panel box beside it.
std::optional<std::vector<PartRect>> shown_parts(double width, double height) {
  std::vector<PartRect> parts;
  auto is = [&](std::string_view layout) {
    auto [w, h] = layout_size(layout);
    return std::fabs(width - w) < 0.5 && std::fabs(height - h) < 0.5;
  };
  // Toast and panel share a width but not a height, so at most one of them is true.
  const bool toast = is("toast"), panel = is("panel");
  if (!toast && !panel && !is("collapsed")) return std::nullopt;
  const int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
  add_ball(parts, w, 0);
  if (toast) add_rounded(parts, 0, kToastTop, kSideWidth, kToastHeight, kToastRadius);
  if (panel) add_rounded(parts, 0, kPanelMargin, kSideWidth, h - 2 * kPanelMargin, kPanelRadius);
  return parts;
}

// Adds a second ball for a collapsed-size square whose top-left is `rest` inside the window, so
// that spot also takes the pointer.
std::optional<std::vector<PartRect>> pointer_parts(double width, double height, std::optional<Point> rest) {
  auto parts = shown_parts(width, height);
  if (parts && rest)
    add_ball(*parts, static_cast<int>(std::lround(rest->x + kCollapsedSize)), static_cast<int>(std::lround(rest->y)));
  return parts;
}

}  // namespace cv::bubble
