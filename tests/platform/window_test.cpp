// Windows and monitors against a real X server (Xvfb).
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "x11_fake.hpp"
#include "../time_scale.hpp"
#include "internal.hpp"

namespace {

using cv::Json;
using cv::platform::WindowEvent;

cv::platform::WindowSpec ball_spec() {
  cv::platform::WindowSpec spec;
  spec.label = "ball";
  spec.page = "blank.html";
  spec.inner_size = {48, 48};
  spec.min_inner_size = cv::platform::LogicalSize{1, 1};
  spec.position = cv::platform::LogicalPosition{100, 120};
  spec.resizable = false;
  spec.decorated = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.focused = false;
  spec.skip_taskbar = true;
  return spec;
}

bool has_size(const cv::platform::Window& w, std::uint32_t width, std::uint32_t height) {
  auto s = w.inner_size();
  return s.ok() && s->width == width && s->height == height;
}

TEST(Window, NonResizableWindowFollowsSizeRequestsBothWays) {
  test::set_page("/blank.html", "<!doctype html><body></body>");
  auto created = cv::platform::create_window(ball_spec());
  ASSERT_TRUE(created.ok()) << created.error();
  test::WindowGuard guard(created.value());
  auto w = guard.get();
  ASSERT_TRUE(test::pump_until([&] { return has_size(w, 48, 48); }));
  ASSERT_TRUE(w.set_size({260, 300}).ok());
  EXPECT_TRUE(test::pump_until([&] { return has_size(w, 260, 300); }, 5000)) << w.inner_size()->width;
  ASSERT_TRUE(w.set_size({48, 48}).ok());
  EXPECT_TRUE(test::pump_until([&] { return has_size(w, 48, 48); }, 5000)) << w.inner_size()->width;
  EXPECT_FALSE(w.set_size({0, 10}).ok());
}

TEST(Window, MovesAreReportedInPhysicalPixels) {
  auto created = cv::platform::create_window(ball_spec());
  ASSERT_TRUE(created.ok()) << created.error();
  test::WindowGuard guard(created.value());
  auto w = guard.get();
  std::vector<cv::platform::PhysicalPosition> moves;
  w.set_event_handler([&](const cv::platform::Window&, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::moved) moves.push_back(e.position);
  });
  ASSERT_TRUE(w.set_position({300, 200}).ok());
  ASSERT_TRUE(test::pump_until([&] { return !moves.empty() && moves.back().x == 300 && moves.back().y == 200; }, 5000));
  auto pos = w.outer_position();
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos->x, 300);
  EXPECT_EQ(pos->y, 200);
  auto monitor = w.current_monitor();
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE(monitor->has_value()) << "a window on screen lies on a monitor";
  EXPECT_FALSE(w.start_dragging().ok()) << "no button is held, so no drag may start";
}

// A frame that does not hold the window is no frame of it: GDK was seen answering (0, 0), the
// window's place inside the manager's frame, right after a move.
TEST(Window, OuterPositionIsTheFrameAroundTheWindowOrElseTheWindowsOwn) {
  struct Case {
    const char* what;
    GdkRectangle frame, window;
    int x, y;
  } cases[] = {
      {"a frame with a title bar and borders", {96, 170, 208, 262}, {100, 200, 200, 228}, 96, 170},
      {"no decorations: the frame is the window", {300, 200, 48, 48}, {300, 200, 48, 48}, 300, 200},
      {"an unread frame: the place in the frame", {0, 0, 48, 48}, {106, 500, 48, 48}, 106, 500},
      {"an unread frame at a size of its own", {0, 0, 1, 1}, {1872, 1032, 48, 48}, 1872, 1032},
  };
  for (const Case& c : cases) {
    GdkPoint at = cv::platform::frame_corner(c.frame, c.window);
    EXPECT_EQ(at.x, c.x) << c.what;
    EXPECT_EQ(at.y, c.y) << c.what;
  }
}

TEST(Window, CloseRequestsCanBeVetoed) {
  auto created = cv::platform::create_window(ball_spec());
  ASSERT_TRUE(created.ok());
  test::WindowGuard guard(created.value());
  auto w = guard.get();
  ASSERT_TRUE(test::pump_until([&] { return w.is_visible().value_or(false) && w.url().value_or("") != ""; }));
  int requests = 0;
  bool destroyed = false;
  w.set_event_handler([&](const cv::platform::Window& self, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) {
      ++requests;
      self.hide();
      e.prevent_close();
    }
    if (e.kind == WindowEvent::Kind::destroyed) destroyed = true;
  });
  ASSERT_TRUE(w.close().ok());
  ASSERT_TRUE(test::pump_until([&] { return requests == 1; }));
  test::pump_for(200);
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(cv::platform::get_window("ball").has_value());
  EXPECT_FALSE(w.is_visible().value_or(true));

  // Without a veto the window goes, and its handle says so.
  w.show();
  w.set_event_handler([&](const cv::platform::Window&, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::destroyed) destroyed = true;
  });
  ASSERT_TRUE(test::pump_until([&] { return w.is_visible().value_or(false); }));
  ASSERT_TRUE(w.close().ok());
  ASSERT_TRUE(test::pump_until([&] { return destroyed; }));
  EXPECT_FALSE(cv::platform::get_window("ball").has_value());
  EXPECT_EQ(w.show().error(), "window not found");
}

// A page may hide or show another window itself; the application hears of every real change, and
// of nothing else (no repeat, nothing when a window goes away).
TEST(Window, VisibilityChangesAreReportedWhoeverMakesThem) {
  test::set_page("/blank.html", "<!doctype html><body></body>");
  test::set_page("/hider.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  let n = 0;
  await s.event.listen('test://act', async (e) => {
    const out = await s.core.invoke('plugin:window|' + e.payload, { label: 'ball' }).then(
        (v) => ({ ok: v }), (err) => ({ err }));
    s.core.invoke('report', { page: 'hider-' + ++n, out });
  });
  s.core.invoke('ready');
})();
</script>)HTML");
  using Seen = std::vector<std::pair<std::string, bool>>;
  Seen seen;
  cv::platform::set_visibility_listener([&](const std::string& label, bool visible) { seen.emplace_back(label, visible); });
  bool ready = false;
  test::on_ready = [&](const cv::Invocation&) { ready = true; };
  auto created = cv::platform::create_window(ball_spec());
  ASSERT_TRUE(created.ok());
  auto ball = created.value();
  test::WindowGuard main(test::open("main", "hider.html"));
  ASSERT_TRUE(test::pump_until([&] { return ready; }));
  test::on_ready = nullptr;
  test::pump_for(200);
  EXPECT_EQ(seen, Seen{}) << "a window shown as built is no change";

  struct Step {
    const char* cmd;
    Seen expected;
  } steps[] = {
      {"hide", {{"ball", false}}},
      {"hide", {}},
      {"show", {{"ball", true}}},
      {"show", {}},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + step.cmd);
    seen.clear();
    ASSERT_TRUE(main->emit("test://act", step.cmd).ok());
    Json r = test::wait_report("hider-" + std::to_string(++n));
    ASSERT_FALSE(r.is_null()) << "the page's call was not answered";
    EXPECT_TRUE(r["out"].contains("ok")) << r["out"];
    test::pump_for(200);
    EXPECT_EQ(seen, step.expected);
    EXPECT_EQ(ball.is_visible().value_or(false), step.cmd == std::string("show"));
  }
  // The application's own hide reports the same way.
  seen.clear();
  ASSERT_TRUE(ball.hide().ok());
  test::pump_for(200);
  EXPECT_EQ(seen, (Seen{{"ball", false}}));
  ASSERT_TRUE(ball.show().ok());
  test::pump_for(200);
  seen.clear();
  ASSERT_TRUE(ball.destroy().ok());
  test::pump_for(300);
  EXPECT_EQ(seen, Seen{}) << "a destroyed window is gone, not hidden";
  cv::platform::set_visibility_listener(nullptr);
}

TEST(Window, LabelsAreUniqueAndPageLoadsAreReported) {
  test::set_page("/blank.html", "<!doctype html><body></body>");
  std::vector<std::pair<bool, std::string>> loads;
  cv::platform::WindowSpec spec = ball_spec();
  spec.on_page_load = [&](const cv::platform::Window&, const cv::platform::PageLoadEvent& e) {
    loads.emplace_back(e.kind == cv::platform::PageLoadEvent::Kind::started, e.url);
  };
  auto created = cv::platform::create_window(spec);
  ASSERT_TRUE(created.ok());
  test::WindowGuard w(created.value());
  auto twice = cv::platform::create_window(ball_spec());
  EXPECT_EQ(twice.error(), "a window with the label `ball` already exists");
  ASSERT_TRUE(test::pump_until([&] { return loads.size() >= 2; }));
  EXPECT_EQ(loads[0], std::make_pair(true, std::string("corvane://localhost/blank.html")));
  EXPECT_EQ(loads[1], std::make_pair(false, std::string("corvane://localhost/blank.html")));
}

TEST(Window, FirstFrameIsToldOnceAfterTheFirstLoad) {
  test::set_page("/blank.html", "<!doctype html><body>ball</body>");
  std::vector<std::string> seen;
  cv::platform::WindowSpec spec = ball_spec();
  spec.on_page_load = [&](const cv::platform::Window&, const cv::platform::PageLoadEvent& e) {
    if (e.kind == cv::platform::PageLoadEvent::Kind::finished) seen.push_back("finished");
  };
  spec.on_first_frame = [&](const cv::platform::Window& w) { seen.push_back("frame " + w.label()); };
  auto created = cv::platform::create_window(spec);
  ASSERT_TRUE(created.ok());
  test::WindowGuard w(created.value());
  ASSERT_TRUE(test::pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"finished", "frame ball"}));

  ASSERT_TRUE(created->reload().ok());
  ASSERT_TRUE(test::pump_until([&] { return seen.size() >= 3; }));
  test::pump_for(300);  // room for a second report that must not come
  EXPECT_EQ(seen, (std::vector<std::string>{"finished", "frame ball", "finished"}));
}

// Losing focus must not make a window repaint its whole page over and over: each repaint of a
// large web view costs a full-window image on the way to the X server. The window repaints for
// the change, and the page may paint a frame or two of its own for it; a fading frame shadow
// repaints it a dozen times.
TEST(Window, FocusChangesDoNotRepaintTheWindowOverAndOver) {
  test::set_page("/blank.html", "<!doctype html><body>console</body>");
  test::WindowGuard w(test::open("console", "blank.html"));
  auto* record = cv::platform::find_record_by_label("console");
  ASSERT_NE(record, nullptr);
  GtkWidget* win = GTK_WIDGET(record->window);
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(win); }));
  int draws = 0;
  gulong id = g_signal_connect_swapped(win, "draw", G_CALLBACK(+[](int* n) { ++*n; return FALSE; }), &draws);
  // The page's first paints settle: no repaint for 300 ms.
  for (int seen = -1; seen != draws;) {
    seen = draws;
    test::pump_for(300);
  }
  for (bool losing : {true, false}) {
    draws = 0;
    if (losing) {
      gtk_widget_set_state_flags(win, GTK_STATE_FLAG_BACKDROP, FALSE);
    } else {
      gtk_widget_unset_state_flags(win, GTK_STATE_FLAG_BACKDROP);
    }
    test::pump_for(600);
    EXPECT_GE(draws, 1) << "the window was not repainted for its new state";
    EXPECT_LE(draws, 4) << (losing ? "losing" : "gaining") << " focus";
  }
  g_signal_handler_disconnect(win, id);
}

// Monitors are read in a child process on an X server of its own, so the scale factor can be set
// before GTK starts and the fake window manager's work area (a 28-pixel panel on top) disturbs no
// other test.
Json child_report(const char* mode, const char* scale) {
  std::string exe = test::self_exe();
  const char* argv[] = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", exe.c_str(), mode, nullptr};
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "GDK_SCALE", scale, TRUE);
  gchar* out = nullptr;
  gint status = 0;
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                              &status, nullptr);
  g_strfreev(env);
  std::string text = out ? out : "";
  g_free(out);
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) return nullptr;
  auto parsed = cv::parse_strict(text);
  return parsed ? *parsed : Json(nullptr);
}

TEST(Monitors, GeometryAndWorkAreaInPhysicalPixels) {
  for (const char* scale : {"1", "2"}) {
    SCOPED_TRACE(std::string("GDK_SCALE=") + scale);
    Json r = child_report("--child-monitors", scale);
    ASSERT_FALSE(r.is_null());
    ASSERT_EQ(r["monitors"].size(), 1u);
    const Json& m = r["monitors"][0];
    EXPECT_EQ(m["scale"], std::stod(scale));
    EXPECT_EQ(m["size"], Json::array({1024, 768})) << "physical size is the X screen";
    EXPECT_EQ(m["work"], Json::array({0, 28, 1024, 768 - 28}));
    EXPECT_EQ(r["primary"], m);
    EXPECT_EQ(r["at_centre"], m);
    EXPECT_EQ(r["at_left_top"], m) << "the top-left corner belongs to the monitor";
    EXPECT_TRUE(r["at_right_edge"].is_null()) << "the right edge lies outside";
    EXPECT_TRUE(r["at_negative"].is_null());
    EXPECT_TRUE(r["cursor_ok"].get<bool>());
  }
}

// A second resize and move given while the first move's wait still runs: the first wait's time-out
// must not let the second move go before its own resize. The child's window manager holds the
// second resize back past that time-out and records the order in which it granted requests.
TEST(Window, FirstWaitsTimeOutLeavesTheNextMoveWaitingForItsResize) {
  Json r = child_report("--child-move-waits", "1");
  ASSERT_FALSE(r.is_null()) << "the child failed";
  if (!r["valid"].get<bool>()) GTEST_SKIP() << "the machine was too slow to start the second wait within the first";
  const Json& granted = r["granted"];
  // Where the window manager first granted the pair (a, b) the value want; past the end if never.
  auto first = [&](const char* a, const char* b, const Json& want) {
    for (std::size_t i = 0; i < granted.size(); ++i)
      if (granted[i][a] == want[0] && granted[i][b] == want[1]) return i;
    return granted.size();
  };
  std::size_t size1 = first("w", "h", r["size1"]), place1 = first("x", "y", r["place1"]);
  std::size_t size2 = first("w", "h", r["size2"]), place2 = first("x", "y", r["place2"]);
  ASSERT_LT(place2, granted.size()) << "the second move never went out: " << granted;
  EXPECT_LT(size1, place1) << "the first move went out before its resize: " << granted;
  EXPECT_LT(place1, size2) << "the first move did not go out at its resize: " << granted;
  EXPECT_LT(size2, place2) << "the second move went out before its resize: " << granted;
}

}  // namespace

// The platform of a child run, with a data folder of its own.
bool init_in_a_folder_of_its_own() {
  char tmpl[] = "/tmp/cv-platform-child-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  cv::platform::AppOptions options;
  options.data_dir = tmpl;
  return cv::platform::init(options).ok();
}

// Runs the sequence of the test above on an X server of its own, whose window manager is the
// double; prints what the window manager granted to the window, from the attempt that counts.
int move_waits_child() {
  test::FakeWindowManager wm;
  if (!wm.ok()) return 2;
  if (!init_in_a_folder_of_its_own()) return 2;
  cv::platform::set_asset_server([](const std::string&) {
    return cv::platform::AssetResponse{200, "text/html", {}, "<!doctype html><body></body>"};
  });
  auto created = cv::platform::create_window(ball_spec());
  if (!created.ok()) return 3;
  auto w = created.value();
  auto now_ms = [] { return g_get_monotonic_time() / 1000; };
  auto pump_until = [&](const std::function<bool()>& pred, int timeout_ms) {
    auto end = now_ms() + test_time::deadline(std::chrono::milliseconds(timeout_ms)).count();
    while (!pred()) {
      if (now_ms() > end) return false;
      wm.serve();
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
  };
  auto placed_since = [&](std::size_t from, int x, int y) {
    const auto& all = wm.granted();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].x == x && all[i].y == y) return true;
    return false;
  };
  if (!pump_until([&] { return wm.mapped() && w.is_visible().value_or(false); }, 60000)) return 4;
  gint64 settled = now_ms() + 300;
  pump_until([&] { return now_ms() > settled; }, 1000);

  // Stands for the first wait's time-out: added just after it with the same time, so the main loop
  // runs it after that time-out and, added before the second wait, before the second one's.
  struct Marker {
    test::FakeWindowManager* wm;
    bool fired = false;
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    int size1 = 200 + 10 * attempt, size2 = 120 + 10 * attempt;
    int x1 = 300 + 10 * attempt, y1 = 300, x2 = 500 + 10 * attempt, y2 = 400;
    std::size_t from = wm.granted().size();
    Marker marker{&wm};
    gint64 start = now_ms();
    w.set_size({static_cast<double>(size1), static_cast<double>(size1)});
    w.set_position({static_cast<double>(x1), static_cast<double>(y1)});
    g_timeout_add(500, [](gpointer data) -> gboolean {
      auto* m = static_cast<Marker*>(data);
      m->fired = true;
      // A move the first time-out let go reaches the window manager before the held resize is granted.
      gdk_display_sync(gdk_display_get_default());
      m->wm->serve();
      m->wm->hold_sizes(false);
      return G_SOURCE_REMOVE;
    }, &marker);
    pump_until([&] { return marker.fired || placed_since(from, x1, y1); }, 5000);
    bool in_time = !marker.fired && placed_since(from, x1, y1);
    if (in_time) {
      wm.hold_sizes(true);
      w.set_size({static_cast<double>(size2), static_cast<double>(size2)});
      w.set_position({static_cast<double>(x2), static_cast<double>(y2)});
      in_time = now_ms() - start < 450;  // the first time-out comes 500 ms after start at the earliest
    }
    pump_until([&] { return marker.fired; }, 5000);
    if (!in_time) {
      // Lets the waits of this attempt run out before the next one.
      gint64 calm = now_ms() + 700;
      pump_until([&] { return now_ms() > calm; }, 2000);
      continue;
    }
    pump_until([&] { return placed_since(from, x2, y2); }, 5000);
    Json list = Json::array();
    for (std::size_t i = from; i < wm.granted().size(); ++i) {
      const auto& g = wm.granted()[i];
      list.push_back(Json{{"x", g.x}, {"y", g.y}, {"w", g.width}, {"h", g.height}});
    }
    Json out{{"valid", true},
             {"granted", list},
             {"size1", Json::array({size1, size1})},
             {"place1", Json::array({x1, y1})},
             {"size2", Json::array({size2, size2})},
             {"place2", Json::array({x2, y2})}};
    printf("%s\n", out.dump().c_str());
    return 0;
  }
  printf("%s\n", Json{{"valid", false}}.dump().c_str());
  return 0;
}

int monitors_child() {
  test::FakeWorkArea wm(28);
  if (!wm.ok()) return 2;
  if (!init_in_a_folder_of_its_own()) return 2;
  auto encode = [](const std::optional<cv::platform::Monitor>& m) -> Json {
    if (!m) return nullptr;
    return Json{{"scale", m->scale_factor},
                {"origin", Json::array({m->position.x, m->position.y})},
                {"size", Json::array({m->size.width, m->size.height})},
                {"work", Json::array({m->work_position.x, m->work_position.y, m->work_size.width, m->work_size.height})}};
  };
  Json out;
  auto all = cv::platform::available_monitors();
  if (!all) return 3;
  out["monitors"] = Json::array();
  for (const auto& m : all.value()) out["monitors"].push_back(encode(m));
  auto primary = cv::platform::primary_monitor();
  out["primary"] = primary.ok() ? encode(primary.value()) : Json("error");
  if (!all->empty()) {
    const auto& m = all->front();
    auto at = [&](double x, double y) {
      auto found = cv::platform::monitor_from_point(x, y);
      return found.ok() ? encode(found.value()) : Json("error");
    };
    out["at_centre"] = at(m.position.x + m.size.width / 2.0, m.position.y + m.size.height / 2.0);
    out["at_left_top"] = at(m.position.x, m.position.y);
    out["at_right_edge"] = at(m.position.x + m.size.width, m.position.y + 10);
    out["at_negative"] = at(-1, -1);
  }
  auto cursor = cv::platform::cursor_position();
  out["cursor_ok"] = cursor.ok();
  printf("%s\n", out.dump().c_str());
  return 0;
}
