/*
 * Tests the bubble's native drag from start to finish, driven by a fake platform and a fake clock.
 * The fixture puts the ball on one monitor with the cursor over it. Each test starts a drag with
 * bubble_drag, feeds window-moved events and advances time, then checks the recorded platform
 * calls, the drag-end broadcasts, the one-line drag log and the saved preferences. A watchdog
 * check runs on a timer, and a drag ends only once moves have paused and the button is up. A
 * finisher queued to the main thread, or a forced end at 15 s, then corrects the place and saves
 * it.
 */
#include "fakes.hpp"

namespace cv::bubble::testing {
namespace {

class BubbleDrag : public BubbleTest {
 protected:
  void SetUp() override {
    BubbleTest::SetUp();
    one_monitor(100, 100);
    platform.cursor = {500.0, 500.0};
  }
  // The window layer reports the ball at a new place, as a native drag does.
  void move_to(double x, double y) {
    // The fake window is moved first, so any later read of the live frame agrees with the event
    // that follows.
    platform.place(kBubbleLabel, x, y, 48, 48);
    bubble->on_bubble_window_event({WindowEvent::Kind::moved, static_cast<std::int32_t>(x),
                                    static_cast<std::int32_t>(y)});
  }
  std::size_t drag_ends() const {
    std::size_t n = 0;
    // Only broadcasts count: an empty label and a null payload mark the drag-end event sent to all
    // windows.
    for (const auto& e : platform.emitted) n += e.event == "cv://bubble-drag-end" && e.label.empty() && e.payload.is_null();
    return n;
  }
};

TEST_F(BubbleDrag, ExpandedBallIsCollapsedInsteadOfDragged) {
  // The frame is 260x60, so the ball is expanded. Refusing the drag collapses it to 48x48 and
  // keeps the top-right corner: 788 + 260 - 48 = 1000.
  platform.place(kBubbleLabel, 788, 500, 260, 60);
  EXPECT_FALSE(bubble->bubble_drag(kBubbleLabel));
  EXPECT_EQ(bubble->live_frame(kBubbleLabel), (BubbleFrame{1000, 500, 48, 48}));
  // The drag sequence stays at 0 and no native drag is asked for, so nothing is left for a
  // watchdog to finish.
  EXPECT_EQ(bubble->drag_seq(), 0u);
  EXPECT_EQ(platform.count_calls("start_drag"), 0u);
}

TEST_F(BubbleDrag, CollapsedLimitIs49) {
  struct Case {
    double scale;
    std::uint32_t pw, ph;
    bool starts;
  };
  // The physical size is divided by the scale: 49/1 = 49 may drag, while 4901/100 = 49.01 in
  // either dimension may not.
  const std::vector<Case> cases = {{1, 49, 49, true}, {100, 4901, 4800, false}, {100, 4800, 4901, false}};
  for (const auto& c : cases) {
    timers.advance(20s);
    // Each case gets a fresh Bubble, so no drag or relayout state carries over from the previous
    // case.
    bubble = std::make_unique<Bubble>(platform, timers);
    FakeWindow& win = platform.window();
    win.scale = c.scale;
    win.px = win.py = 0;
    win.pw = c.pw;
    win.ph = c.ph;
    EXPECT_EQ(bubble->bubble_drag(kBubbleLabel), c.starts) << c.pw << "x" << c.ph;
  }
}

TEST_F(BubbleDrag, BallAwayFromItsRememberedPlaceIsPutBackFirst) {
  struct Case {
    double dx, dy;
    bool starts;
  };
  // Live at (100, 100); the remembered frame is (100 + dx, 100 + dy).
  const std::vector<Case> cases = {{0.5, 0, true}, {0, -0.5, true}, {0.51, 0, false}, {0, -0.51, false}};
  for (const auto& c : cases) {
    timers.advance(20s);
    bubble = std::make_unique<Bubble>(platform, timers);
    platform.place(kBubbleLabel, 100, 100, 48, 48);
    platform.calls.clear();
    bubble->remember_frame({100 + c.dx, 100 + c.dy, 48, 48});
    EXPECT_EQ(bubble->bubble_drag(kBubbleLabel), c.starts) << c.dx << "," << c.dy;
    if (!c.starts) {
      EXPECT_EQ(platform.count_calls("move bubble"), 1u);
      EXPECT_EQ(platform.count_calls("start_drag"), 0u);
    }
  }
}

// With no moves at all, the drag ends at the fourth 120 ms check: still on at 479 ms, over at 480
// ms.
TEST_F(BubbleDrag, DragWithoutMovesEndsAtTheFourthCheck) {
  bubble->remember_frame({100, 100, 48, 48});
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  EXPECT_TRUE(bubble->dragging());
  timers.advance(479ms);
  EXPECT_TRUE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 0u);
  timers.advance(1ms);
  EXPECT_FALSE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 1u);
  EXPECT_EQ(platform.count_calls("move"), 0u);  // it was inside: nothing to correct
  EXPECT_EQ(log_lines_starting("bubble drag:"),
            std::vector<std::string>{"bubble drag: 0 frames / 480ms, max_step=0.0px, corrections=0, "
                                     "from=(100.0,100.0) to=(100.0,100.0)"});
  // The position is queued even though nothing moved.
  timers.advance(1s);
  EXPECT_EQ(read_prefs().bubble_x, 100);
  EXPECT_EQ(read_prefs().bubble_y, 100);
  // No timers remain once the position has been written.
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(BubbleDrag, MovesAreCountedAndTheEndIsCorrected) {
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  timers.advance(10ms);
  // The first step is from (100, 100) to (103, 104), a length of 5 px, which becomes max_step in
  // the log line.
  move_to(103, 104);
  timers.advance(70ms);
  move_to(104, 104);
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{104, 104, 48, 48}));
  // Moves reported during a drag are remembered as they come and are never corrected while the
  // drag runs.
  EXPECT_EQ(platform.count_calls("move"), 0u);
  // The last move was at 80 ms; the check at 480 ms is the first 400 ms after it.
  timers.advance(399ms);
  EXPECT_EQ(drag_ends(), 0u);
  timers.advance(1ms);
  EXPECT_EQ(drag_ends(), 1u);
  EXPECT_EQ(log_lines_starting("bubble drag:"),
            std::vector<std::string>{"bubble drag: 2 frames / 480ms, max_step=5.0px, corrections=0, "
                                     "from=(100.0,100.0) to=(104.0,104.0)"});
  // No position is queued while the drag runs, only at its end.
  timers.advance(1s);
  EXPECT_EQ(read_prefs().bubble_x, 104);
}

TEST_F(BubbleDrag, ThePlaceIsCorrectedOnlyOnceTheManagersMoveHasEnded) {
  // Two 1920-wide monitors side by side. The ball is dragged across to the right one, which is
  // then removed before the finish.
  platform.monitors = {FakePlatform::monitor(0, 0, 1920, 1080), FakePlatform::monitor(1920, 0, 1920, 1080)};
  platform.cursor = {10.0, 500.0};
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  move_to(-30, 100);  // off the left edge: a move of ours now would be dropped by the manager
  EXPECT_EQ(platform.count_calls("move"), 0u);
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{-30, 100, 48, 48}));
  platform.cursor = {2520.0, 120.0};
  move_to(2500, 100);  // wholly on the right monitor
  // The right monitor is switched off before the drag ends.
  platform.monitors.pop_back();
  timers.advance(600ms);
  EXPECT_EQ(platform.calls.back(), "emit_all cv://bubble-drag-end");
  // At the finish only the left monitor is left, so the frame at 2500 is clamped to its right
  // edge: 1920 - 48 = 1872. The step from -30 to 2500 gives max_step 2530.
  EXPECT_EQ(platform.count_calls("move bubble 1872 100"), 1u);
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{1872, 100, 48, 48}));
  EXPECT_EQ(log_lines_starting("bubble drag:"),
            std::vector<std::string>{"bubble drag: 2 frames / 480ms, max_step=2530.0px, corrections=1, "
                                     "from=(100.0,100.0) to=(2500.0,100.0)"});
  timers.advance(1s);
  EXPECT_EQ(read_prefs().bubble_x, 1872);
  EXPECT_EQ(platform.count_calls("move"), 1u);  // the check after the move found it shown there
}

TEST_F(BubbleDrag, ACorrectionTheManagerDroppedIsMadeAgainAndTheShownPlaceSaved) {
  platform.cursor = {1900.0, 1070.0};
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  // The cursor stays in the bottom-right corner, so the clamp targets the one monitor there: 1920
  // - 48 = 1872 and 1080 - 48 = 1032.
  move_to(1891, 1051);  // into the corner, partly off screen
  // The finish reads the frame the manager reports, not the last move it told us of.
  platform.place(kBubbleLabel, 1895, 1055, 48, 48);
  // With drop_moves on, the fake ignores the correction, so the window still shows the old place
  // after the finish.
  platform.drop_moves = true;
  timers.advance(600ms);
  EXPECT_FALSE(bubble->dragging());
  EXPECT_EQ(platform.count_calls("move bubble 1872 1032"), 1u);
  platform.drop_moves = false;
  timers.advance(300ms);
  // A check 300 ms later finds the window still away and repeats the same move once; once it
  // lands, no further retry happens within 2 s.
  EXPECT_EQ(platform.count_calls("move bubble 1872 1032"), 2u);
  EXPECT_EQ(bubble->live_frame(kBubbleLabel), (BubbleFrame{1872, 1032, 48, 48}));
  timers.advance(2s);
  EXPECT_EQ(platform.count_calls("move bubble 1872 1032"), 2u);
  EXPECT_EQ(read_prefs().bubble_x, 1872);
  EXPECT_EQ(read_prefs().bubble_y, 1032);
}

TEST_F(BubbleDrag, DragEndsOnlyOnceTheButtonIsUp) {
  // Window managers that report no moves while they move a window: only the button tells.
  platform.button_held = true;
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  timers.advance(2s);
  EXPECT_TRUE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 0u);
  EXPECT_TRUE(log_lines_starting("bubble drag:").empty());
  // The manager leaves the window where the pointer let go.
  platform.place(kBubbleLabel, 700, 300, 48, 48);
  platform.button_held = false;
  // After the button is released, the next watchdog check within 160 ms ends the drag. The end
  // reads the frame from the window layer, so (700, 300) is kept.
  timers.advance(160ms);
  EXPECT_FALSE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 1u);
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{700, 300, 48, 48}));
  timers.advance(1s);
  EXPECT_EQ(read_prefs().bubble_x, 700);
  EXPECT_EQ(read_prefs().bubble_y, 300);
}

TEST_F(BubbleDrag, UnreadableButtonCountsAsUp) {
  // When the button state cannot be read, the drag ends at the usual 480 ms check instead of
  // waiting forever.
  platform.failing = {"pointer_button_held"};
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  timers.advance(480ms);
  EXPECT_EQ(drag_ends(), 1u);
}

TEST_F(BubbleDrag, NeverPausingDragEndsAfter15SecondsOffTheMainThread) {
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  // Each step moves the ball to a new x, so the 400 ms pause a normal end needs never comes; 149
  // moves take 14.9 s.
  for (int i = 1; i < 150; ++i) {
    timers.advance(100ms);
    move_to(100 + i % 7, 100);
  }
  // 14.9 s: still dragging.
  EXPECT_TRUE(bubble->dragging());
  platform.main_busy = true;  // the end must not need the main thread
  timers.advance(99ms);
  EXPECT_TRUE(bubble->dragging());
  timers.advance(1ms);
  EXPECT_FALSE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 1u);
  // The forced end ran on the watchdog itself: nothing was queued to the busy main thread.
  EXPECT_TRUE(platform.main_queue.empty());
  auto lines = log_lines_starting("bubble drag:");
  ASSERT_EQ(lines.size(), 1u);
  // The log counts 149 frames and stops the clock at exactly 15000 ms.
  EXPECT_EQ(lines[0].rfind("bubble drag: 149 frames / 15000ms", 0), 0u) << lines[0];
}

TEST_F(BubbleDrag, RefusedNativeDragResetsEverything) {
  platform.failing = {"start_drag"};
  EXPECT_FALSE(bubble->bubble_drag(kBubbleLabel));
  EXPECT_FALSE(bubble->dragging());
  // One refused start leaves the sequence at 2, so a watchdog holding the started drag's number
  // finds it stale.
  EXPECT_EQ(bubble->drag_seq(), 2u);
  timers.advance(20s);
  EXPECT_EQ(drag_ends(), 0u);
  EXPECT_TRUE(log_lines_starting("bubble drag:").empty());
  EXPECT_EQ(timers.pending(), 0u);  // the watchdog gave up at its first check
}

TEST_F(BubbleDrag, BusyMainThreadGetsOneFinisherPerTickAndOnlyOneFinishes) {
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  // While the main thread is busy, each watchdog tick that finds the drag over queues another
  // finisher instead of finishing directly.
  platform.main_busy = true;
  timers.advance(480ms);
  EXPECT_EQ(platform.main_queue.size(), 1u);
  timers.advance(40ms + 120ms);
  EXPECT_EQ(platform.main_queue.size(), 2u);
  platform.main_busy = false;
  // Both queued finishers run, but only the first ends the drag; the second finds nothing to do
  // and writes no second log line.
  platform.run_main();
  EXPECT_FALSE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 1u);
  EXPECT_EQ(log_lines_starting("bubble drag:").size(), 1u);
  timers.advance(1s);
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(BubbleDrag, FinisherOfAnEarlierDragDoesNothing) {
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  platform.main_busy = true;
  timers.advance(480ms);
  ASSERT_EQ(platform.main_queue.size(), 1u);
  // A second drag starts before the main thread gets round to the first finisher.
  bubble->remember_frame({100, 100, 48, 48});
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  platform.main_busy = false;
  // The old finisher runs after the new drag started; its sequence number is stale, so the new
  // drag stays on until its own 480 ms check.
  platform.run_main();
  EXPECT_TRUE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 0u);
  timers.advance(480ms);
  EXPECT_FALSE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 1u);
  EXPECT_EQ(log_lines_starting("bubble drag:").size(), 1u);
}

TEST_F(BubbleDrag, EndedMainLoopLeavesTheDragUnfinished) {
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  // Once the main loop has ended, the watchdog stops with the drag still marked on and no timers
  // pending.
  platform.loop_ended = true;
  timers.advance(20s);
  EXPECT_TRUE(bubble->dragging());
  EXPECT_EQ(drag_ends(), 0u);
  EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(BubbleDrag, DragStartClearsTheRelayoutTime) {
  platform.place(kBubbleLabel, 100, 100, 260, 60);
  // Collapsing from 260x60 starts the relayout window that the drag start then clears.
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "collapsed").ok);
  ASSERT_TRUE(bubble->recently_relaid_out());
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  EXPECT_FALSE(bubble->recently_relaid_out());
}

TEST_F(BubbleDrag, PlainWindowDragTouchesNoDragState) {
  platform.place(kMainLabel, 0, 0, 800, 600);
  // A plain window drag only passes on start_drag's success or failure; drag_seq, the dragging
  // flag and timers stay untouched.
  EXPECT_TRUE(bubble->start_window_drag(kMainLabel));
  EXPECT_EQ(platform.calls.back(), "start_drag main");
  platform.failing = {"start_drag"};
  EXPECT_FALSE(bubble->start_window_drag(kMainLabel));
  EXPECT_EQ(bubble->drag_seq(), 0u);
  EXPECT_FALSE(bubble->dragging());
  EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace cv::bubble::testing
