/*
 * Table tests for the pure geometry helpers: clamping a frame into a list of work areas, the
 * default place, the rounding of saved coordinates, work areas in logical pixels with their debug
 * text, layout sizes and the pointer-hit rectangles of an opened panel. A second fixture checks
 * how a Bubble builds its work-area list from the platform on each call: the primary monitor
 * first, then the others in platform order, with whatever queries fail left out.
 */
#include <cmath>
#include <limits>

#include "fakes.hpp"

namespace cv::bubble::testing {
namespace {

// Two 1920x1080 areas side by side, used in different orders to test the first-entry tie-break.
const WorkArea kLeft{0, 0, 1920, 1080};
const WorkArea kRight{1920, 0, 1920, 1080};

struct ClampCase {
  const char* name;
  std::vector<WorkArea> areas;
  std::optional<WorkArea> preferred;
  double x, y, w, h;
  Point expected;
};

// Worked: a frame from 1900 to 1948 overlaps left by 20 and right by 28, so it goes right to 1920.
// From 1896 the overlaps are 24 and 24, so the first entry wins. With no overlap the first entry
// kRight is used: 1920 + 1920 - 48 = 3792, and y -300 becomes 0.
TEST(BubbleGeometry, ClampIntoAreas) {
  const std::vector<ClampCase> cases = {
      {"inside stays", {kLeft}, {}, 100, 100, 48, 48, {100, 100}},
      {"0.5 out on the left counts as inside", {kLeft}, {}, -0.5, 100, 48, 48, {-0.5, 100}},
      {"0.5 out at the bottom right counts as inside", {kLeft}, {}, 1872.5, 1032.5, 48, 48, {1872.5, 1032.5}},
      {"0.75 out moves to the edge", {kLeft}, {}, -0.75, 100, 48, 48, {0, 100}},
      {"across two goes to the larger overlap", {kLeft, kRight}, {}, 1900, 100, 48, 48, {1920, 100}},
      {"equal overlaps go to the first", {kLeft, kRight}, {}, 1896, 100, 48, 48, {1872, 100}},
      {"equal overlaps, other order", {kRight, kLeft}, {}, 1896, 100, 48, 48, {1920, 100}},
      {"no overlap goes to the first entry", {kRight, kLeft}, {}, 5000, -300, 48, 48, {3792, 0}},
      {"preferred wins over larger overlap", {kLeft, kRight}, kLeft, 1900, 100, 48, 48, {1872, 100}},
      {"preferred outside the list is still the target", {kLeft}, WorkArea{5000, 0, 100, 100}, 1900, -20, 48, 48, {5000, 0}},
      {"inside another entry ignores the preferred one", {kLeft, kRight}, kLeft, 2000, 100, 48, 48, {2000, 100}},
      {"wider than the target lands on its left edge", {kLeft}, {}, 300, 100, 2000, 48, {0, 100}},
      {"taller than the target lands on its top edge", {kLeft}, {}, 300, 500, 48, 2000, {300, 0}},
      {"no areas leaves it alone", {}, kLeft, -500, -500, 48, 48, {-500, -500}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_into_areas(c.areas, c.preferred, c.x, c.y, c.w, c.h), c.expected) << c.name;
  }
}

// x is 60 in from the right edge and y is centred: 1920 - 60 = 1860, (1080 - 48) / 2 = 516, and 27
// + (1053 - 48) / 2 = 529.5.
TEST(BubbleGeometry, DefaultPositionInWorkArea) {
  struct Case {
    WorkArea area;
    Point expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080}, {1860, 516}},
      {{0, 27, 1920, 1053}, {1860, 529.5}},
      {{100, 0, 40, 30}, {100, 0}},          // too narrow and too low: left and top edge
      {{1920, 0, 1280, 1024}, {3140, 488}},  // a second monitor to the right
  };
  for (const auto& c : cases) EXPECT_EQ(default_position_in(c.area), c.expected) << debug_text(c.area);
}

TEST(BubbleGeometry, SavedCoordinateRoundsHalfAwayAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // Halves round away from zero, values beyond the int32 range saturate, and NaN gives 0.
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {2.5, 3},          {-0.5, -1},       {10.5, 11},  {-10.5, -11}, {1871.5, 1872}, {1871.49, 1871},
      {3000000000.0, kMax}, {-3e9, kMin}, {2147483647.4, kMax}, {std::nan(""), 0}, {-0.2, 0},
  };
  for (auto [in, out] : cases) EXPECT_EQ(saved_coord(in), out) << in;
}

TEST(BubbleGeometry, WorkAreaFromMonitorAndItsText) {
  // Work areas are in logical pixels: every physical value is divided by the scale, so 3840x2160
  // at scale 2 gives 1920x1080.
  WorkArea a = work_area_of(FakePlatform::monitor(0, 0, 3840, 2160, 2.0));
  EXPECT_EQ(a, (WorkArea{0, 0, 1920, 1080}));
  WorkArea b = work_area_of(FakePlatform::monitor(0, 27, 1920, 1059, 2.0));
  EXPECT_EQ(debug_text(b), "WorkArea { left: 0.0, top: 13.5, width: 960.0, height: 529.5 }");
  EXPECT_EQ(debug_text(work_area_of(FakePlatform::monitor(-1920, 0, 1920, 1080))),
            "WorkArea { left: -1920.0, top: 0.0, width: 1920.0, height: 1080.0 }");
  // debug_f64 prints the shortest form that reads back as the same double, with no trailing zeros.
  EXPECT_EQ(debug_f64(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(debug_f64(1.25), "1.25");
}

TEST(BubbleGeometry, FixedOneDecimal) {
  EXPECT_EQ(fixed1(24.6), "24.6");
  EXPECT_EQ(fixed1(1812), "1812.0");
  EXPECT_EQ(fixed1(-3.5), "-3.5");
  EXPECT_EQ(fixed1(5.0), "5.0");
  // 2.449 gives 2.4: the value is rounded once to one decimal, not in steps.
  EXPECT_EQ(fixed1(2.449), "2.4");
}

TEST(BubbleGeometry, LayoutSizes) {
  using Size = std::pair<double, double>;
  // Only the exact names toast and panel are recognised. Case changes, spaces and newlines all
  // fall back to the collapsed 48x48.
  const std::vector<std::pair<std::string, Size>> cases = {
      {"toast", {260, 60}},      {"panel", {260, 300}},  {"collapsed", {48, 48}}, {"Panel", {48, 48}},
      {"collapsed ", {48, 48}}, {"bubble", {48, 48}},   {"", {48, 48}},          {"toast\n", {48, 48}},
  };
  for (const auto& [name, size] : cases) EXPECT_EQ(layout_size(name), size) << '"' << name << '"';
}

// The panel pushed up from the bottom-right corner: the ball stood at the window's bottom-right
// square, and a pointer resting there is still the window's; the empty strip between is not.
TEST(BubbleGeometry, PointerPartsKeepWhereTheBallRests) {
  // A point is taken when it falls in any of the rectangles; a missing list takes nothing.
  auto takes = [](const std::optional<std::vector<PartRect>>& parts, int x, int y) {
    for (const PartRect& p : parts.value_or(std::vector<PartRect>{}))
      if (x >= p.x && y >= p.y && x < p.x + p.w && y < p.y + p.h) return true;
    return false;
  };
  struct Case {
    const char* what;
    int x, y;
    bool with_rest, without;
  };
  const std::vector<Case> cases = {
      {"the ball's rest spot", 236, 276, true, false},   {"the ball", 236, 24, true, true},
      {"the panel", 100, 150, true, true},               {"the strip under the ball", 236, 150, false, false},
      {"the rest spot's corner", 213, 253, false, false},
  };
  // A rest point of (212, 252) in a 260x300 panel is the bottom-right 48 square: 212 + 48 = 260
  // and 252 + 48 = 300. Its centre is (236, 276).
  const auto with_rest = pointer_parts(260, 300, Point{212, 252});
  const auto without = pointer_parts(260, 300, std::nullopt);
  for (const Case& c : cases) {
    // A point just inside the rest square's top-left corner is not taken, so the rest part covers
    // less than the whole square.
    EXPECT_EQ(takes(with_rest, c.x, c.y), c.with_rest) << c.what;
    EXPECT_EQ(takes(without, c.x, c.y), c.without) << c.what;
  }
  EXPECT_EQ(without, shown_parts(260, 300));
  // A size that matches no layout gives no parts at all.
  EXPECT_EQ(pointer_parts(100, 100, Point{0, 0}), std::nullopt);  // no layout's size
}

// The list of work areas comes from the window layer on every call: primary first, then the rest.
class BubbleClampList : public BubbleTest {};

TEST_F(BubbleClampList, PrimaryMonitorIsListedFirst) {
  platform.monitors = {FakePlatform::monitor(1920, 0, 1920, 1080), FakePlatform::monitor(0, 0, 1920, 1080)};
  platform.primary = 1;
  // Equal overlap: the primary's area wins although the platform lists it second.
  EXPECT_EQ(bubble->clamp_bubble_rect(std::nullopt, 1896, 100, 48, 48), (Point{1872, 100}));
  // No overlap at all: into the primary's area.
  EXPECT_EQ(bubble->clamp_bubble_rect(std::nullopt, -900, 100, 48, 48), (Point{0, 100}));
}

TEST_F(BubbleClampList, WithoutPrimaryThePlatformOrderCounts) {
  platform.monitors = {FakePlatform::monitor(1920, 0, 1920, 1080), FakePlatform::monitor(0, 0, 1920, 1080)};
  platform.primary.reset();
  // Without a primary the platform's first entry, the right monitor, takes a frame that overlaps
  // nothing.
  EXPECT_EQ(bubble->clamp_bubble_rect(std::nullopt, -900, 100, 48, 48), (Point{1920, 100}));
}

TEST_F(BubbleClampList, FailedQueries) {
  platform.monitors = {FakePlatform::monitor(1920, 0, 1920, 1080), FakePlatform::monitor(0, 0, 1920, 1080)};
  platform.primary = 1;
  platform.failing = {"available_monitors"};
  // Only the primary's area is known: a frame inside the other monitor is pulled over.
  EXPECT_EQ(bubble->clamp_bubble_rect(std::nullopt, 2000, 100, 48, 48), (Point{1872, 100}));
  platform.failing = {"available_monitors", "primary_monitor"};
  // With both queries failing the list is empty, and the frame stays where it is even though a
  // preferred area is given.
  EXPECT_EQ(bubble->clamp_bubble_rect(WorkArea{0, 0, 100, 100}, -500, 7, 48, 48), (Point{-500, 7}));
}

TEST_F(BubbleClampList, ScaledMonitorIsComparedInLogicalPixels) {
  // 3840 physical pixels at scale 2 are 1920 logical ones: a frame at 1900 sticks out.
  platform.monitors = {FakePlatform::monitor(0, 0, 3840, 2160, 2.0)};
  EXPECT_EQ(bubble->clamp_bubble_rect(std::nullopt, 1900, 100, 48, 48), (Point{1872, 100}));
}

}  // namespace
}  // namespace cv::bubble::testing
