/*
 * Tests how the bubble handles window events, showing and hiding, and the commands pages send
 * through the real dispatcher. Moves are checked against the monitor's work area in logical
 * pixels, with 0.5 px of tolerance. Positions are remembered at once and written to preferences
 * after a delay. Only a collapsed ball that is neither dragging nor in a relayout gets its
 * position saved. Helpers advance the fake clock by a second and read back the saved x and y, so a
 * test can tell whether a position was written and what it was.
 */
#include "cv/bubble/commands.hpp"
#include "fakes.hpp"

namespace cv::bubble::testing {
namespace {

class BubbleEvents : public BubbleTest {
 protected:
  void SetUp() override {
    BubbleTest::SetUp();
    one_monitor(1000, 500);
  }
  bool moved(std::int32_t px, std::int32_t py) {
    // For a move the handler returns false; for a close request it returns true, which refuses the
    // close.
    return bubble->on_bubble_window_event({WindowEvent::Kind::moved, px, py});
  }
  std::optional<std::pair<int, int>> saved_after_a_second() {
    timers.advance(1s);
    // No preferences file, or no coordinates in it, both count as nothing saved.
    if (!std::filesystem::exists(prefs_path())) return std::nullopt;
    DesktopPrefs p = read_prefs();
    if (!p.bubble_x || !p.bubble_y) return std::nullopt;
    return std::make_pair(*p.bubble_x, *p.bubble_y);
  }
};

TEST_F(BubbleEvents, MoveInsideIsRememberedAndSaved) {
  // The monitor set up by the fixture holds (1200, 300) with its 48x48 frame, so there is nothing
  // to correct.
  EXPECT_FALSE(moved(1200, 300));
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{1200, 300, 48, 48}));
  EXPECT_EQ(platform.count_calls("move"), 0u);
  EXPECT_EQ(saved_after_a_second(), std::make_pair(1200, 300));
}

TEST_F(BubbleEvents, WorkAreaToleranceAndCorrection) {
  // Scale 2: physical pixels are half logical ones.
  platform.monitors = {FakePlatform::monitor(-200, 0, 4040, 2160, 2.0)};  // logical left -100
  platform.place(kBubbleLabel, 0, 0, 48, 48, 2.0);
  struct Case {
    const char* name;
    std::int32_t px, py;
    std::optional<std::string> move;  // the correction, if any
    BubbleFrame remembered;
    std::optional<std::pair<int, int>> saved;
  };
  // Worked: px -201 is logical -100.5, only 0.5 out, so it is kept and saved rounded away from
  // zero as -101. px -202 is -101, 1 out, so it is moved to -100 and nothing is saved within the
  // second. py 2065 is 1032.5, saved as 1033.
  const std::vector<Case> cases = {
      {"0.5 out on the left is inside", -201, 600, {}, {-100.5, 300, 48, 48}, {{-101, 300}}},
      {"1 out on the left is corrected", -202, 600, "move bubble -100 300", {-100, 300, 48, 48}, {}},
      {"0.5 out at the bottom is inside", 20, 2065, {}, {10, 1032.5, 48, 48}, {{10, 1033}}},
      {"far out at the bottom is corrected", 20, 2500, "move bubble 10 1032", {10, 1032, 48, 48}, {}},
      {"halves round away from zero", 21, -0, {}, {10.5, 0, 48, 48}, {{11, 0}}},
      {"negative halves too", -21, 0, {}, {-10.5, 0, 48, 48}, {{-11, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case, so saved_after_a_second sees only that case's write.
    std::filesystem::remove(prefs_path());
    platform.calls.clear();
    // The fake window is moved before the event, so a live read during handling matches the
    // reported position.
    platform.window().px = c.px;
    platform.window().py = c.py;
    moved(c.px, c.py);
    EXPECT_EQ(bubble->known_frame(), c.remembered);
    if (c.move) {
      EXPECT_EQ(platform.calls, std::vector<std::string>{*c.move});
    } else {
      EXPECT_EQ(platform.count_calls("move"), 0u);
    }
    EXPECT_EQ(saved_after_a_second(), c.saved);
  }
}

TEST_F(BubbleEvents, ClampWithinHalfAPixelKeepsTheReportedPosition) {
  // A work area 40 logical pixels wide cannot hold the ball; the clamp would move it by 0.5 only.
  platform.monitors = {FakePlatform::monitor(0, 0, 80, 2160, 2.0)};
  // A 48-wide ball cannot fit the 40-wide area. Clamping would shift it only from 0.5 to 0, which
  // is within tolerance, so the reported 0.5 is kept and saved as 1.
  platform.place(kBubbleLabel, 0.5, 100, 48, 48, 2.0);
  moved(1, 200);
  EXPECT_EQ(platform.count_calls("move"), 0u);
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{0.5, 100, 48, 48}));
  EXPECT_EQ(saved_after_a_second(), std::make_pair(1, 100));
}

TEST_F(BubbleEvents, BallOnAnotherMonitorIsAcceptedWhileTheOldOneIsStillReported) {
  platform.monitors = {FakePlatform::monitor(0, 0, 1920, 1080), FakePlatform::monitor(1920, 0, 1920, 1080)};
  // The window layer still names the first monitor, but the frame lies wholly inside the second;
  // it is accepted, with no move.
  platform.window().monitor = 0;  // the window layer has not caught up yet
  moved(2500, 300);
  EXPECT_EQ(platform.count_calls("move"), 0u);
  EXPECT_EQ(saved_after_a_second(), std::make_pair(2500, 300));
}

TEST_F(BubbleEvents, UnknownMonitorLetsTheClampDecide) {
  platform.failing = {"current_monitor"};
  moved(1200, 300);
  EXPECT_EQ(saved_after_a_second(), std::make_pair(1200, 300));
  moved(1900, 300);
  // Without a known current monitor the clamp still checks the frame: 1900 + 48 sticks out past
  // 1920, so it is moved to 1872.
  EXPECT_EQ(platform.calls.back(), "move bubble 1872 300");
}

TEST_F(BubbleEvents, ExpandedBallIsRememberedButNotSaved) {
  for (const char* layout : {"toast", "panel"}) {
    SCOPED_TRACE(layout);
    timers.advance(1s);
    ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, layout).ok);
    // Waiting 200 ms puts the move past the 150 ms relayout window, so only the expanded size
    // keeps it from being saved.
    timers.advance(200ms);
    auto [w, h] = layout_size(layout);
    moved(600, 200);
    EXPECT_EQ(bubble->known_frame(), (BubbleFrame{600, 200, w, h}));
    EXPECT_EQ(saved_after_a_second(), std::nullopt);
  }
}

TEST_F(BubbleEvents, MovesDuringARelayoutAreTakenAsTheyCome) {
  platform.place(kBubbleLabel, 1860, 500, 48, 48);
  ASSERT_TRUE(bubble->bubble_set_layout(kBubbleLabel, "toast").ok);  // asked for (1648, 500)
  platform.calls.clear();
  timers.advance(100ms);
  // During the relayout window a frame sticking out (1900 + 260 > 1920) is neither corrected nor
  // saved.
  moved(1900, 500);  // an intermediate report, sticking out on the right
  EXPECT_TRUE(platform.calls.empty());
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{1900, 500, 260, 60}));
  // Even once the toast is back to 48 wide, a move inside the window is not saved.
  ASSERT_TRUE(bubble->apply_bubble_layout(kBubbleLabel, "collapsed").ok);
  timers.advance(100ms);
  moved(1800, 500);
  // The remembered size follows the applied collapsed layout, 48x48.
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{1800, 500, 48, 48}));
  EXPECT_EQ(saved_after_a_second(), std::nullopt);
}

TEST_F(BubbleEvents, MovesDuringADragAreNotSaved) {
  ASSERT_TRUE(bubble->bubble_drag(kBubbleLabel));
  timers.advance(10ms);
  moved(1001, 500);
  // A queued position would have been written 360 ms later; the drag is still on then.
  timers.advance(375ms);
  EXPECT_TRUE(bubble->dragging());
  EXPECT_FALSE(std::filesystem::exists(prefs_path()));
}

TEST_F(BubbleEvents, UnreadableScaleCountsAsOne) {
  platform.place(kBubbleLabel, 500, 250, 48, 48, 2.0);
  platform.failing = {"scale_factor"};
  moved(1000, 500);
  // Position and the live size are both taken at scale 1.
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{1000, 500, 96, 96}));
}

TEST_F(BubbleEvents, CloseHidesAndRemembersHidden) {
  update_prefs([](DesktopPrefs& p) {
    p.keep_awake = true;
    p.workspace = "/tmp/ws";
  });
  for (bool hide_fails : {false, true}) {
    SCOPED_TRACE(hide_fails);
    update_prefs([](DesktopPrefs& p) { p.bubble_visible = true; });
    platform.window().visible = true;
    platform.failing.clear();
    if (hide_fails) platform.failing = {"hide"};
    // The close is refused whether or not hide fails. The visibility preference is cleared either
    // way, and the other preferences are kept.
    EXPECT_TRUE(bubble->on_bubble_window_event({WindowEvent::Kind::close_requested}));  // close refused
    EXPECT_EQ(platform.window().visible, hide_fails);
    DesktopPrefs p = read_prefs();
    EXPECT_FALSE(p.bubble_visible);
    EXPECT_TRUE(p.keep_awake);
    EXPECT_EQ(p.workspace, "/tmp/ws");
  }
  // Event kinds other than moves and close requests are not handled and return false.
  EXPECT_FALSE(bubble->on_bubble_window_event({WindowEvent::Kind::other}));
}

class BubbleVisibility : public BubbleEvents {};

TEST_F(BubbleVisibility, ShowingPullsTheBallBackInsideFirst) {
  platform.window().visible = false;
  platform.place(kBubbleLabel, 2500, 300, 48, 48);  // its monitor went away while hidden
  bubble->set_bubble_visible(true);
  // The ball at 2500 is off the only monitor, so it is moved to 1920 - 48 = 1872 before it is
  // shown.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"move bubble 1872 300", "show bubble"}));
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{1872, 300, 48, 48}));
  EXPECT_TRUE(platform.window().visible);
  EXPECT_TRUE(read_prefs().bubble_visible);
  EXPECT_EQ(read_prefs().bubble_x, std::nullopt);  // showing queues no position
  EXPECT_EQ(saved_after_a_second(), std::nullopt);
}

TEST_F(BubbleVisibility, ShowingAVisibleBallInsideOnlyShowsIt) {
  update_prefs([](DesktopPrefs& p) { p.bubble_visible = false; });
  bubble->set_bubble_visible(true);
  // Showing still writes the preference, here from false to true, even though the ball needs no
  // move.
  EXPECT_EQ(platform.calls, std::vector<std::string>{"show bubble"});
  EXPECT_TRUE(read_prefs().bubble_visible);
}

TEST_F(BubbleVisibility, HidingKeepsTheWindowAndItsFrame) {
  bubble->remember_frame({1000, 500, 48, 48});
  bubble->set_bubble_visible(false);
  EXPECT_FALSE(platform.window().visible);
  // Hiding leaves the remembered frame as it was.
  EXPECT_EQ(bubble->known_frame(), (BubbleFrame{1000, 500, 48, 48}));
  EXPECT_FALSE(read_prefs().bubble_visible);
}

TEST_F(BubbleVisibility, WithoutAWindowOnlyThePreferenceChanges) {
  platform.windows.clear();
  bubble->set_bubble_visible(false);
  // Without a window no platform call is made, and a failing show does not stop the preference
  // from changing.
  EXPECT_TRUE(platform.calls.empty());
  EXPECT_FALSE(read_prefs().bubble_visible);
  platform.failing = {"show"};
  bubble->set_bubble_visible(true);
  EXPECT_TRUE(read_prefs().bubble_visible);
}

// The commands as the pages reach them, through the real dispatcher.
class BubbleCommands : public BubbleEvents {
 protected:
  void SetUp() override {
    BubbleEvents::SetUp();
    // The commands are registered on a real dispatcher, so argument parsing and reply shapes are
    // tested end to end.
    register_bubble_commands(dispatcher, *bubble);
  }
  Reply call(std::string command, Json args = Json::object(), std::string window = "bubble") {
    std::optional<Reply> reply;
    bool found = dispatcher.dispatch(Invocation{std::move(command), std::move(args), std::move(window)},
                                     [&](Reply r) { reply = std::move(r); });
    EXPECT_TRUE(found);
    // An unknown command or a missing reply fails the test, and a failure reply is returned so the
    // test can go on.
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Reply::failure("no reply"));
  }
  Dispatcher dispatcher;
};

TEST_F(BubbleCommands, OpenMainWithAndWithoutTarget) {
  for (Json args : {Json::object(), Json{{"target", nullptr}}}) {
    platform.calls.clear();
    Reply r = call("bubble_open_main", args);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    // A missing target and a null target both only show the main window.
    EXPECT_EQ(platform.calls, std::vector<std::string>{"show_main"}) << args.dump();
  }
  // Any other target, even false, 0, an empty string or an empty object, is passed on unchanged to
  // the main window.
  for (Json target : {Json(false), Json(0), Json(""), Json::object(), Json::array(),
                      Json{{"kind", "task"}, {"id", 7}}}) {
    platform.calls.clear();
    platform.emitted.clear();
    Reply r = call("bubble_open_main", Json{{"target", target}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"show_main", "emit_to main cv://open-target"}));
    ASSERT_EQ(platform.emitted.size(), 1u);
    EXPECT_EQ(platform.emitted[0].payload, target);
  }
}

TEST_F(BubbleCommands, SetLayoutAnswersNullOrTheWindowLayersError) {
  Reply r = call("bubble_set_layout", Json{{"layout", "panel"}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  // Opening the panel from (1000, 500) keeps the top-right corner: 1000 + 48 - 260 = 788.
  EXPECT_EQ(bubble->live_frame(kBubbleLabel), (BubbleFrame{788, 500, 260, 300}));

  // One second later the relayout window has passed, so the next request calls the window layer
  // again.
  timers.advance(1s);
  platform.failing = {"set_size"};
  r = call("bubble_set_layout", Json{{"layout", "toast"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "set_size failed");

  r = call("bubble_set_layout", Json::object());
  EXPECT_FALSE(r.ok);
  // A missing layout argument is rejected by the dispatcher with an invalid-args error naming the
  // field and the command.
  EXPECT_EQ(r.error.rfind("invalid args `layout` for command `bubble_set_layout`: ", 0), 0u) << r.error;
}

TEST_F(BubbleCommands, DragCommandsUseTheCallingWindow) {
  Reply r = call("bubble_drag");
  EXPECT_TRUE(r.ok);
  // Each drag command takes the window it came from as the target and answers whether the native
  // drag started.
  EXPECT_EQ(r.value, Json(true));
  EXPECT_EQ(platform.calls.back(), "start_drag bubble");

  platform.place(kMainLabel, 0, 0, 800, 600);
  r = call("start_window_drag", Json::object(), "main");
  EXPECT_EQ(r.value, Json(true));
  EXPECT_EQ(platform.calls.back(), "start_drag main");
  platform.failing = {"start_drag"};
  EXPECT_EQ(call("start_window_drag", Json::object(), "main").value, Json(false));
}

}  // namespace
}  // namespace cv::bubble::testing
