/*
 * Drives the real Bubble through FakePlatform and FakeTimers to check where the ball window is
 * first placed, what it is built with, and what follows later. Each test sets monitors, window
 * geometry or failing operations on the fake, then calls a Bubble method. It then advances virtual
 * time so deferred work runs: the position save after a correction, and the one-shot diagnostics
 * line at 800 ms. Results are read back from the fake's built specs and call list, from the
 * preferences file, and from log lines.
 */
#include "fakes.hpp"

namespace cv::bubble::testing {
namespace {

class BubbleWindow : public BubbleTest {};

// A position is written only when placement had to move it: 2500 on a 1920-wide monitor becomes
// 1920 - 48 = 1872 and is saved, while an in-range or half-saved position writes nothing.
TEST_F(BubbleWindow, StartPositionFromPreferences) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<std::int32_t> saved_x, saved_y;
    Point placed;
    std::optional<std::pair<std::int32_t, std::int32_t>> written;
  };
  const auto full_hd = FakePlatform::monitor(0, 0, 1920, 1080);
  // With only one coordinate saved the default is used: 1920 - 48 - 12 = 1860 across and (1080 -
  // 48) / 2 = 516 down. In the tolerance case the work area sits at physical (1, 1) at scale 2, so
  // it starts at 0.5 logical.
  const std::vector<Case> cases = {
      {"saved inside", {full_hd}, 100, 200, {100, 200}, {}},
      // The work area starts at 0.5 logical pixels; 0 is within the tolerance.
      {"saved within the tolerance", {FakePlatform::monitor(1, 1, 3838, 2158, 2.0)}, 0, 0, {0, 0}, {}},
      {"saved on a monitor that is gone", {full_hd}, 2500, 300, {1872, 300}, {{1872, 300}}},
      {"only x saved", {full_hd}, 2500, {}, {1860, 516}, {}},
      {"only y saved", {full_hd}, {}, 300, {1860, 516}, {}},
      // 3839 physical pixels at scale 2: the right edge is at 1919.5, so x ends at 1871.5.
      {"fraction is placed, rounded value saved", {FakePlatform::monitor(0, 0, 3839, 2160, 2.0)}, 2000, 100, {1871.5, 100}, {{1872, 100}}},
      {"negative half rounds away from zero", {FakePlatform::monitor(-1, 0, 3840, 2160, 2.0)}, -100, 100, {-0.5, 100}, {{-1, 100}}},
      {"no monitor, nothing saved", {}, 2500, 300, {2500, 300}, {}},
      {"no monitor, no saved position", {}, {}, {}, {0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first lets the last branch treat its absence as proof that nothing was
    // saved.
    std::filesystem::remove(prefs_path());
    // A fresh platform and Bubble keep windows, calls and saver state from carrying over between
    // cases.
    platform = FakePlatform{};
    platform.monitors = c.monitors;
    bubble = std::make_unique<Bubble>(platform, timers);
    DesktopPrefs prefs;
    prefs.bubble_x = c.saved_x;
    prefs.bubble_y = c.saved_y;
    ASSERT_TRUE(bubble->create_bubble("init();", prefs).ok);
    ASSERT_EQ(platform.built.size(), 1u);
    EXPECT_EQ((Point{platform.built[0].x, platform.built[0].y}), c.placed);
    // One second is well past the saver's quiet period, so any pending write has landed.
    timers.advance(1000ms);
    if (c.written) {
      DesktopPrefs now = read_prefs();
      EXPECT_EQ(now.bubble_x, c.written->first);
      EXPECT_EQ(now.bubble_y, c.written->second);
    } else {
      EXPECT_FALSE(std::filesystem::exists(prefs_path()));
    }
  }
}

// The main window at (2000, 100) lies on the second monitor: x = 1920 + 1280 - 48 - 12 = 3140 and
// y = (1024 - 48) / 2 = 488.
TEST_F(BubbleWindow, DefaultPositionFollowsTheMainWindowsMonitor) {
  platform.monitors = {FakePlatform::monitor(0, 0, 1920, 1080), FakePlatform::monitor(1920, 0, 1280, 1024)};
  platform.place(kMainLabel, 2000, 100, 800, 600);
  ASSERT_TRUE(bubble->create_bubble("", DesktopPrefs{}).ok);
  EXPECT_EQ((Point{platform.built[0].x, platform.built[0].y}), (Point{3140, 488}));

  // When the main window cannot tell its monitor, the primary one serves.
  platform = FakePlatform{};
  platform.monitors = {FakePlatform::monitor(0, 27, 1920, 1053), FakePlatform::monitor(1920, 0, 1280, 1024)};
  platform.place(kMainLabel, 2000, 100, 800, 600);
  // The primary monitor (index 0) then serves: y = 27 + (1053 - 48) / 2 = 529.5, and that fraction
  // is placed as is.
  platform.failing = {"current_monitor"};
  ASSERT_TRUE(bubble->create_bubble("", DesktopPrefs{}).ok);
  EXPECT_EQ((Point{platform.built[0].x, platform.built[0].y}), (Point{1860, 529.5}));
}

TEST_F(BubbleWindow, BuildsTheBallWindowAndLogsDiagnosticsOnce) {
  platform.monitors = {FakePlatform::monitor(0, 0, 3840, 2160, 2.0, "DP-1")};
  DesktopPrefs prefs;
  prefs.bubble_visible = false;
  ASSERT_TRUE(bubble->create_bubble("window.__CV_MODE__ = \"desktop\";", prefs).ok);
  ASSERT_EQ(platform.built.size(), 1u);
  const WindowSpec& spec = platform.built[0];
  EXPECT_EQ(spec.label, "bubble");
  EXPECT_EQ(spec.page, "bubble.html");
  EXPECT_EQ(spec.title, "澜岑AI助手 · 任务球");
  EXPECT_EQ(spec.init_script, "window.__CV_MODE__ = \"desktop\";");
  EXPECT_EQ(spec.width, 48);
  EXPECT_EQ(spec.height, 48);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top && spec.transparent && spec.skip_taskbar);

  // build_window places new windows at scale 1, so the ball is put back at scale 2. The logged
  // values are physical: 1860 and 516 double to 3720 and 1032, and 48 doubles to 96.
  platform.window().scale = 2.0;
  platform.place(kBubbleLabel, 1860, 516, 48, 48, 2.0);
  platform.window().visible = false;
  timers.advance(799ms);
  EXPECT_TRUE(log_lines_starting("bubble window:").empty());
  timers.advance(1ms);
  timers.advance(5000ms);
  EXPECT_EQ(log_lines_starting("bubble window:"),
            std::vector<std::string>{
                "bubble window: visible=Ok(false) position=Ok((3720, 1032)) size=Ok((96, 96)) scale=Ok(2.0) "
                "monitor=Some((Some(\"DP-1\"), WorkArea { left: 0.0, top: 0.0, width: 1920.0, height: 1080.0 }))"});
}

// Each failing query logs the fake's text, the operation name plus " failed"; a failing
// current_monitor logs monitor=None.
TEST_F(BubbleWindow, DiagnosticsLineSurvivesFailedQueries) {
  one_monitor();
  ASSERT_TRUE(bubble->create_bubble("", DesktopPrefs{}).ok);
  platform.failing = {"current_monitor", "is_visible", "outer_position", "inner_size", "scale_factor"};
  timers.advance(800ms);
  EXPECT_EQ(log_lines_starting("bubble window:"),
            std::vector<std::string>{
                "bubble window: visible=Err(\"is_visible failed\") position=Err(\"outer_position failed\") "
                "size=Err(\"inner_size failed\") scale=Err(\"scale_factor failed\") monitor=None"});
}

// Placement still runs: x 5000 is pulled back to 1872 and saved, while diagnostics never log.
TEST_F(BubbleWindow, BuildFailureStillSavesTheCorrectedPosition) {
  platform.monitors = {FakePlatform::monitor(0, 0, 1920, 1080)};
  platform.failing = {"build_window"};
  DesktopPrefs prefs;
  prefs.bubble_x = 5000;
  prefs.bubble_y = 10;
  Status s = bubble->create_bubble("", prefs);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, "cannot build window");
  timers.advance(2000ms);
  EXPECT_TRUE(log_lines_starting("bubble window:").empty());
  EXPECT_EQ(read_prefs().bubble_x, 1872);
  EXPECT_EQ(read_prefs().bubble_y, 10);
}

TEST_F(BubbleWindow, PageLoadsAreLogged) {
  one_monitor();
  ASSERT_TRUE(bubble->create_bubble("", DesktopPrefs{}).ok);
  auto& on_load = platform.built[0].on_page_load;
  ASSERT_TRUE(on_load);
  on_load(PageLoad::started, "corvane://localhost/bubble.html");
  on_load(PageLoad::finished, "corvane://localhost/bubble.html");
  EXPECT_EQ(log_lines_starting("bubble page"),
            (std::vector<std::string>{"bubble page Started: corvane://localhost/bubble.html",
                                      "bubble page Finished: corvane://localhost/bubble.html"}));
}

// A page start shrinks the 260-wide panel to 48 x 48 and keeps the right edge, so x becomes
// panel.x + 260 - 48.
TEST_F(BubbleWindow, ANewPageTakesTheWindowBackToTheCollapsedBall) {
  one_monitor(1000, 500);
  ASSERT_TRUE(bubble->create_bubble("", DesktopPrefs{}).ok);
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "panel").ok);
  const BubbleFrame panel = bubble->live_frame(kBubbleLabel);
  ASSERT_EQ(panel.w, 260);
  timers.advance(200ms);
  platform.built[0].on_page_load(PageLoad::started, "corvane://localhost/bubble.html");
  // The top-right corner stays where the panel had it.
  EXPECT_EQ(bubble->live_frame(kBubbleLabel), (BubbleFrame{panel.x + panel.w - 48, panel.y, 48, 48}));
  platform.calls.clear();
  platform.built[0].on_page_load(PageLoad::finished, "corvane://localhost/bubble.html");
  platform.built[0].on_page_load(PageLoad::started, "corvane://localhost/bubble.html");
  EXPECT_EQ(platform.calls, std::vector<std::string>{}) << "an already collapsed ball is left alone";
}

// Logical (100, 50), 260 x 60 at scale 2 is physical (200, 100), 520 x 120. Without a scale the
// physical values come back unscaled; without position and size as well, or for an unknown label,
// the frame is (0, 0, 48, 48).
TEST_F(BubbleWindow, LiveFrameAndItsFallbacks) {
  platform.place(kBubbleLabel, 100, 50, 260, 60, 2.0);
  EXPECT_EQ(bubble->live_frame(kBubbleLabel), (BubbleFrame{100, 50, 260, 60}));
  platform.failing = {"scale_factor"};
  EXPECT_EQ(bubble->live_frame(kBubbleLabel), (BubbleFrame{200, 100, 520, 120}));
  platform.failing = {"scale_factor", "outer_position", "inner_size"};
  EXPECT_EQ(bubble->live_frame(kBubbleLabel), (BubbleFrame{0, 0, 48, 48}));
  EXPECT_EQ(bubble->live_frame("nowhere"), (BubbleFrame{0, 0, 48, 48}));
}

// The cursor is matched in physical pixels and the work area returned in logical ones: at scale 2,
// 1920 and 2560 x 1440 give 960 and 1280 x 720.
TEST_F(BubbleWindow, WorkAreaAtCursor) {
  platform.monitors = {FakePlatform::monitor(0, 0, 1920, 1080), FakePlatform::monitor(1920, 0, 2560, 1440, 2.0)};
  platform.cursor = {2500.0, 10.0};
  EXPECT_EQ(bubble->work_area_at_cursor(), (WorkArea{960, 0, 1280, 720}));
  platform.cursor = {-5.0, 10.0};  // between monitors: nothing contains it
  EXPECT_EQ(bubble->work_area_at_cursor(), std::nullopt);
  platform.cursor.reset();
  EXPECT_EQ(bubble->work_area_at_cursor(), std::nullopt);
}

}  // namespace
}  // namespace cv::bubble::testing
