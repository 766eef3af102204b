/*
 * Tests how the bubble window changes between the collapsed, toast and panel sizes. A change keeps
 * the top-right corner, is clamped into the monitor's work area, and brings the collapsed ball
 * back to where it stood. After each real change there is a 150 ms relayout window, during which
 * the remembered frame rather than the live one is the base for the next change. The tests also
 * cover errors from the window layer, drags and other windows.
 */
#include "fakes.hpp"

namespace cv::bubble::testing {
namespace {

class BubbleLayout : public BubbleTest {
 protected:
  void SetUp() override {
    BubbleTest::SetUp();
    one_monitor(1000, 500);
  }
  BubbleFrame live() { return bubble->live_frame(kBubbleLabel); }
};

TEST_F(BubbleLayout, KeepsTheTopRightCorner) {
  // From the ball at (1000, 500) the right edge is 1048, so the panel's left is 1048 - 260 = 788.
  // The size is set before the move.
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "panel").ok);
  EXPECT_EQ(live(), (BubbleFrame{788, 500, 260, 300}));
  EXPECT_EQ(bubble->known_frame(), live());
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"set_size bubble 260 300", "move bubble 788 500"}));

  timers.advance(200ms);
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "toast").ok);
  EXPECT_EQ(live(), (BubbleFrame{788, 500, 260, 60}));

  timers.advance(200ms);
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "anything else").ok);
  // An unknown layout name collapses to 48x48: 788 + 260 - 48 = 1000.
  EXPECT_EQ(live(), (BubbleFrame{1000, 500, 48, 48}));
}

TEST_F(BubbleLayout, ClampBeatsTheAnchorNearAnEdge) {
  platform.place(kBubbleLabel, 100, 900, 48, 48);
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "panel").ok);
  // Anchoring at the right edge 148 would give x -112, so x is clamped to 0. 900 + 300 passes
  // 1080, so y becomes 1080 - 300 = 780.
  EXPECT_EQ(live(), (BubbleFrame{0, 780, 260, 300}));
}

TEST_F(BubbleLayout, SameLayoutAgainChangesNothingNotEvenTheTime) {
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "toast").ok);
  timers.advance(100ms);
  platform.calls.clear();
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "toast").ok);
  EXPECT_TRUE(platform.calls.empty());
  timers.advance(50ms);
  // The repeated request did not restart the clock: 100 + 50 = 150 ms since the first change, so
  // the window has passed.
  EXPECT_FALSE(bubble->recently_relaid_out());  // still counted from the first change
}

TEST_F(BubbleLayout, SizeWithinHalfAPixelCountsAsReached) {
  struct Case {
    double scale;
    std::uint32_t pw, ph;
    bool resized;
  };
  // The size is physical pixels divided by the scale. 0.25 px off counts as reached; exactly 0.5
  // px off in either dimension counts as a change.
  const std::vector<Case> cases = {
      {4.0, 1039, 241, false},  // 259.75 x 60.25
      {2.0, 519, 120, true},    // 259.5: exactly half a pixel off is a change
      {2.0, 520, 121, true},    // 60.5
  };
  for (const auto& c : cases) {
    platform.calls.clear();
    // Waiting 200 ms each time puts every case past the relayout window, so none is skipped as a
    // repeat inside it.
    timers.advance(200ms);
    FakeWindow& win = platform.window();
    win.scale = c.scale;
    win.pw = c.pw;
    win.ph = c.ph;
    ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "toast").ok);
    EXPECT_EQ(platform.count_calls("set_size"), c.resized ? 1u : 0u) << c.pw << "x" << c.ph;
  }
}

TEST_F(BubbleLayout, WithinTheRelayoutWindowTheRememberedFrameIsTheBase) {
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "toast").ok);  // asked for (788, 500, 260, 60)
  // The window manager has resized but not yet moved the window.
  platform.place(kBubbleLabel, 1000, 500, 260, 60);
  timers.advance(149ms);
  EXPECT_TRUE(bubble->recently_relaid_out());
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "panel").ok);
  EXPECT_EQ(live(), (BubbleFrame{788, 500, 260, 300}));

  // Once the window has passed, the live frame counts again.
  timers.advance(150ms);
  EXPECT_FALSE(bubble->recently_relaid_out());
  platform.place(kBubbleLabel, 500, 100, 260, 300);
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "toast").ok);
  // From the live frame at 500 the right edge is 760, so the toast keeps x = 760 - 260 = 500.
  EXPECT_EQ(live(), (BubbleFrame{500, 100, 260, 60}));
}

TEST_F(BubbleLayout, TheBallComesBackWhereItStood) {
  struct Case {
    const char* where;
    double x, y;
    BubbleFrame panel;
  };
  // Two monitors side by side; near an edge the opened layout is pushed inside its own monitor.
  const std::vector<Case> cases = {
      {"left edge", 100, 500, {0, 500, 260, 300}},
      {"bottom left", 0, 1032, {0, 780, 260, 300}},
      {"bottom right", 1872, 1032, {1660, 780, 260, 300}},
      {"second monitor's left edge", 1930, 400, {1920, 400, 260, 300}},
      {"second monitor's bottom", 2500, 1032, {2288, 780, 260, 300}},
  };
  for (const auto& c : cases) {
    for (const char* layout : {"panel", "toast"}) {
      timers.advance(20s);
      // A fresh Bubble for each case and layout, so no remembered place carries over from the
      // previous one.
      bubble = std::make_unique<Bubble>(platform, timers);
      platform.monitors = {FakePlatform::monitor(0, 0, 1920, 1080), FakePlatform::monitor(1920, 0, 1920, 1080)};
      platform.place(kBubbleLabel, c.x, c.y, 48, 48);
      ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, layout).ok);
      if (std::string_view(layout) == "panel") {
        EXPECT_EQ(live(), c.panel) << c.where;
      }
      // The opened panel keeps taking the pointer where the ball stood; the toast does not.
      const std::optional<Point> rest = Point{c.x - c.panel.x, c.y - c.panel.y};
      EXPECT_EQ(platform.window().rest, std::string_view(layout) == "panel" ? rest : std::nullopt) << c.where;
      timers.advance(200ms);
      if (std::string_view(layout) == "toast") {
        // A toast that grows into the panel still goes back to the ball's place.
        ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "panel").ok);
        EXPECT_EQ(platform.window().rest, rest) << c.where << " from the toast";
        timers.advance(200ms);
      }
      ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "collapsed").ok);
      EXPECT_EQ(platform.window().rest, std::nullopt) << c.where;
      EXPECT_EQ(live(), (BubbleFrame{c.x, c.y, 48, 48})) << c.where << " after the " << layout;
      EXPECT_EQ(bubble->known_frame(), live()) << c.where;
    }
  }
}

TEST_F(BubbleLayout, RelayoutWindowIs150Milliseconds) {
  EXPECT_FALSE(bubble->recently_relaid_out());
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "panel").ok);
  // The window opens only on a real change and lasts 150 ms: still on at 149 ms, over at 150 ms.
  EXPECT_TRUE(bubble->recently_relaid_out());
  timers.advance(149ms);
  EXPECT_TRUE(bubble->recently_relaid_out());
  timers.advance(1ms);
  EXPECT_FALSE(bubble->recently_relaid_out());
}

TEST_F(BubbleLayout, WindowLayerErrorsAreReturnedAfterTheFrameIsRemembered) {
  platform.failing = {"set_size"};
  Status s = bubble->bubble_set_layout(kBubbleLabel, "panel");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, "set_size failed");
  // The new frame and relayout time are recorded before set_size fails, and the move is not
  // attempted.
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{788, 500, 260, 300}));
  EXPECT_EQ(platform.count_calls("move"), 0u);
  EXPECT_TRUE(bubble->recently_relaid_out());

  timers.advance(200ms);
  platform.failing = {"move"};
  s = bubble->bubble_set_layout(kBubbleLabel, "toast");
  EXPECT_EQ(s.error, "move failed");
}

TEST_F(BubbleLayout, IgnoredWhileDragging) {
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  platform.calls.clear();
  // A layout request during a drag is answered ok but changes nothing.
  EXPECT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "panel").ok);
  EXPECT_TRUE(platform.calls.empty());
  EXPECT_EQ(live(), (BubbleFrame{1000, 500, 48, 48}));
}

TEST_F(BubbleLayout, AppliesToTheCallingWindow) {
  platform.place(kMainLabel, 100, 100, 800, 600);
  ASSERT_TRUE(bubble->bubble_set_layout(kMainLabel, "toast").ok);
  // The main window is resized from its own corner: 100 + 800 - 260 = 640. The bubble keeps its
  // frame.
  EXPECT_EQ(bubble->live_frame(kMainLabel), (BubbleFrame{640, 100, 260, 60}));
  EXPECT_EQ(live(), (BubbleFrame{1000, 500, 48, 48}));
}

}  // namespace
}  // namespace cv::bubble::testing
