#include "cv/bubble/geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cv::bubble {

namespace {

double clamp_to(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

double overlap(const WorkArea& a, double x, double y, double w, double h) {
  double ow = std::min(x + w, a.left + a.width) - std::max(x, a.left);
  double oh = std::min(y + h, a.top + a.height) - std::max(y, a.top);
  if (ow <= 0 || oh <= 0) return 0;
  return ow * oh;
}

}  // namespace

WorkArea work_area_of(const Monitor& m) {
  return WorkArea{static_cast<double>(m.x) / m.scale, static_cast<double>(m.y) / m.scale,
                  static_cast<double>(m.width) / m.scale, static_cast<double>(m.height) / m.scale};
}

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
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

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
    target = best ? *best : areas.front();
  }
  double nx = clamp_to(x, target.left, std::max(target.left, target.left + target.width - w));
  double ny = clamp_to(y, target.top, std::max(target.top, target.top + target.height - h));
  return {nx, ny};
}

Point default_position_in(const WorkArea& a) {
  double x = clamp_to(a.left + a.width - kCollapsedSize - kDefaultRightMargin, a.left,
                      std::max(a.left, a.left + a.width - kCollapsedSize));
  double y = clamp_to(a.top + (a.height - kCollapsedSize) / 2, a.top,
                      std::max(a.top, a.top + a.height - kCollapsedSize));
  return {x, y};
}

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

std::pair<double, double> layout_size(std::string_view name) {
  if (name == "toast") return {260, 60};
  if (name == "panel") return {260, 300};
  return {kCollapsedSize, kCollapsedSize};
}

}  // namespace cv::bubble
