// The plugins behind the grant, called the way the pages call them: real web views, the real
// page scripts and the application's real grant.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cv/core/fs.hpp"
#include "cv/platform/autostart.hpp"
#include "cv/state/paths.hpp"
#include "fixture.hpp"

namespace {

using cv::Json;

// A page that runs a list of calls in order and reports every outcome under its key.
std::string calls_page(const std::string& page, const Json& calls) {
  // The calls are spliced in as a JSON array literal of [key, cmd, args] triples and run strictly
  // one after another, so a later call sees the effects of an earlier one. Each outcome is folded
  // into {ok} or {err}, so a rejected call is recorded instead of stopping the loop. The page name
  // goes through Json::dump, so it arrives as a quoted, escaped JavaScript string.
  return R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const out = {};
  for (const [key, cmd, args] of )HTML" +
         calls.dump() + R"HTML() {
    // "shell.<member>.<method>" calls the page wrapper instead of core.invoke.
    const [, member, method] = cmd.split('.');
    const call = cmd.startsWith('shell.') ? s[member][method](args) : s.core.invoke(cmd, args);
    out[key] = await call.then((v) => ({ ok: v }), (e) => ({ err: e }));
  }
  s.core.invoke('report', { page: )HTML" +
         Json(page).dump() + R"HTML(, out });
})();
</script>)HTML";
}

// Serves the page at "/<page>.html", opens it in a window with the given label and waits for its
// report. It hands back the report's "out" member, or an empty object when no report came, so the
// caller always gets an object.
Json run_calls(const std::string& label, const std::string& page, const Json& calls) {
  test::set_page("/" + page + ".html", calls_page(page, calls));
  test::WindowGuard w(test::open(label, page + ".html"));
  Json r = test::wait_report(page);
  EXPECT_FALSE(r.is_null()) << page << " never reported";
  return r.is_null() ? Json::object() : r["out"];
}

// One page call and what it must answer. The order of a vector of cases is the order the page runs
// them, which matters where a case reads back what an earlier one changed.
struct Case {
  const char* key;
  const char* cmd;
  Json args;
  // A null value here marks an answer that depends on the machine; the window test fills it in or
  // drops the case before comparing.
  Json expected;  // {"ok": value} or {"err": text}
};

// Keeps only what the page needs from each case, as [key, cmd, args], in the vector's order.
Json calls_of(const std::vector<Case>& cases) {
  Json calls = Json::array();
  for (const Case& c : cases) calls.push_back(Json::array({c.key, c.cmd, c.args}));
  return calls;
}

// Compares each recorded outcome with its expectation; SCOPED_TRACE puts the case key on any
// failure, because the outcomes are otherwise anonymous JSON values.
void expect_cases(const Json& out, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(out[c.key], c.expected);
  }
}

// These helpers build the same {ok: v} / {err: text} shapes that the page's settle step produces.
Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// Path cases pin down the pure rules. In "../x/../../y", x cancels the first "..", and the
// remaining ".." pairs are kept because nothing lies above them to remove. "/../.." stops at "/".
// In join, "/d" is appended as "d", while in resolve an absolute entry such as "/c" discards
// everything before it. A leading-dot name like ".profile" has no extension.
TEST(Plugins, AppAndPathAnswerFromTheApplicationAndPureRules) {
  // A relative resolve is measured from the process's working directory, so the expectation is
  // built from the same directory.
  g_autofree char* cwd = g_get_current_dir();
  std::string config = g_get_user_config_dir();
  const std::vector<Case> cases = {
      {"name", "plugin:app|name", {}, ok("platform-test")},
      {"version", "plugin:app|version", {}, ok("9.8.7")},
      {"identifier", "plugin:app|identifier", {}, ok("com.corvane.platform-test")},
      {"toolkit", "plugin:app|toolkit_version", {},
       ok(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
          std::to_string(webkit_get_micro_version()))},
      {"bundle", "plugin:app|bundle_type", {}, ok(nullptr)},
      {"multi", "plugin:app|supports_multiple_windows", {}, ok(true)},
      {"register", "plugin:app|register_listener", {{"event", "x"}}, ok(nullptr)},
      {"remove", "plugin:app|remove_listener", {{"event", "x"}}, ok(nullptr)},

      {"norm", "plugin:path|normalize", {{"path", "/a//b/./c/../d/"}}, ok("/a/b/d")},
      {"normUp", "plugin:path|normalize", {{"path", "../x/../../y"}}, ok("../../y")},
      {"normRoot", "plugin:path|normalize", {{"path", "/../.."}}, ok("/")},
      {"normEmpty", "plugin:path|normalize", {{"path", ""}}, ok(".")},
      {"join", "plugin:path|join", {{"paths", {"a", "b/../c", "", "/d"}}}, ok("a/c/d")},
      {"joinNone", "plugin:path|join", {{"paths", Json::array()}}, ok(".")},
      {"resolve", "plugin:path|resolve", {{"paths", {"/x", "y", "../z"}}}, ok("/x/z")},
      {"resolveReset", "plugin:path|resolve", {{"paths", {"/a", "b", "/c"}}}, ok("/c")},
      {"resolveCwd", "plugin:path|resolve", {{"paths", {"rel"}}}, ok(std::string(cwd) + "/rel")},
      {"abs", "plugin:path|is_absolute", {{"path", "/a"}}, ok(true)},
      {"rel", "plugin:path|is_absolute", {{"path", "a/b"}}, ok(false)},
      {"dir", "plugin:path|dirname", {{"path", "/a/b/"}}, ok("/a")},
      {"dirTop", "plugin:path|dirname", {{"path", "/a"}}, ok("/")},
      {"dirBare", "plugin:path|dirname", {{"path", "a"}}, ok(".")},
      {"base", "plugin:path|basename", {{"path", "/a/b.txt/"}}, ok("b.txt")},
      {"baseExt", "plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, ok("b")},
      {"baseRoot", "plugin:path|basename", {{"path", "/"}}, err("the path `/` has no base name")},
      {"ext", "plugin:path|extname", {{"path", "x/archive.tar.gz"}}, ok("gz")},
      {"extDot", "plugin:path|extname", {{"path", "/home/.profile"}}, err("the path `/home/.profile` has no extension")},
      {"appConfig", "plugin:path|resolve_directory", {{"directory", "appConfig"}, {"path", "x/../y.json"}},
       ok(config + "/com.corvane.platform-test/y.json")},
      {"home", "plugin:path|resolve_directory", {{"directory", "home"}}, ok(std::string(g_get_home_dir()))},
      {"nowhere", "plugin:path|resolve_directory", {{"directory", "nowhere"}}, err("unknown directory `nowhere`")},
      {"badArg", "plugin:path|normalize", {{"path", 5}},
       err("invalid args `path` for command `normalize`: invalid type: integer `5`, expected a string")},
  };
  // Runs from the window labelled "main", the label the application's grant is written for.
  expect_cases(run_calls("main", "app-path", calls_of(cases)), cases);
}

// Commands of the grant whose plugins hand out native objects no page of ours creates, and
// names outside the grant.
TEST(Plugins, HandleMakingPluginsAreNotFoundAndTheGrantStillComesFirst) {
  // Granted commands of handle-making plugins answer "not found" with the bare command name.
  // Commands outside the grant answer "not allowed by ACL" with the full plugin path.
  const std::vector<Case> cases = {
      {"image", "plugin:image|new", {}, err("Command new not found")},
      {"menu", "plugin:menu|append", {}, err("Command append not found")},
      {"tray", "plugin:tray|set_tooltip", {}, err("Command set_tooltip not found")},
      {"resources", "plugin:resources|close", {}, err("Command close not found")},
      {"close", "plugin:window|close", {}, err("Command plugin:window|close not allowed by ACL")},
      {"confirm", "plugin:dialog|confirm", {}, err("Command plugin:dialog|confirm not allowed by ACL")},
      {"notify", "plugin:notification|notify", {}, err("Command plugin:notification|notify not allowed by ACL")},
  };
  // Called from a window labelled "bubble", so the checks are made under that label's grant.
  expect_cases(run_calls("bubble", "not-found", calls_of(cases)), cases);
}

TEST(Plugins, WindowAndWebviewCommandsActOnTheCallerOrTheNamedWindow) {
  // The bubble is created through the window layer with non-default traits: title, 120 by 90 size,
  // not resizable, no decorations, always on top. The "B" cases read these traits back by label.
  cv::platform::WindowSpec spec;
  spec.label = "bubble";
  spec.page = "blank.html";
  spec.title = "球";
  spec.inner_size = {120, 90};
  spec.resizable = false;
  spec.decorated = false;
  spec.always_on_top = true;
  test::set_page("/blank.html", "<!doctype html><p>bubble</p>");
  auto bubble_made = cv::platform::create_window(spec);
  ASSERT_TRUE(bubble_made.ok()) << bubble_made.error();
  test::WindowGuard bubble(bubble_made.value());

  // Calls that carry this label act on the bubble; calls without a label act on the calling
  // window, "main".
  const Json b = {{"label", "bubble"}};
  // Order matters: hideB/hiddenB and showB/shownB each read back the step just before them.
  // toggleB answers null, yet maximizedB still expects false for the bubble, which is expected not
  // to be maximizable. A point at x = -5 lies on no monitor, so it answers null. Dragging answers
  // an error because no button is held.
  std::vector<Case> cases = {
      {"all", "plugin:window|get_all_windows", {}, {}},
      {"title", "plugin:window|title", {}, ok("main")},
      {"titleB", "plugin:window|title", b, ok("球")},
      {"visible", "plugin:window|is_visible", {}, ok(true)},
      {"decorated", "plugin:window|is_decorated", {}, ok(true)},
      {"decoratedB", "plugin:window|is_decorated", b, ok(false)},
      {"resizable", "plugin:window|is_resizable", {}, ok(true)},
      {"resizableB", "plugin:window|is_resizable", b, ok(false)},
      {"maximizableB", "plugin:window|is_maximizable", b, ok(false)},
      {"topB", "plugin:window|is_always_on_top", b, ok(true)},
      {"top", "plugin:window|is_always_on_top", {}, ok(false)},
      {"minimized", "plugin:window|is_minimized", {}, ok(false)},
      {"maximized", "plugin:window|is_maximized", {}, ok(false)},
      {"fullscreen", "plugin:window|is_fullscreen", {}, ok(false)},
      {"closable", "plugin:window|is_closable", {}, ok(true)},
      {"enabled", "plugin:window|is_enabled", {}, ok(true)},
      {"theme", "plugin:window|theme", {}, {}},
      {"scale", "plugin:window|scale_factor", {}, ok(1)},
      {"sizeB", "plugin:window|inner_size", b, ok({{"width", 120}, {"height", 90}})},
      {"toggleB", "plugin:window|internal_toggle_maximize", b, ok(nullptr)},
      {"maximizedB", "plugin:window|is_maximized", b, ok(false)},
      {"innerPos", "plugin:window|inner_position", {}, {}},
      {"outerPos", "plugin:window|outer_position", {}, {}},
      {"outerSize", "plugin:window|outer_size", {}, {}},
      {"current", "plugin:window|current_monitor", {}, {}},
      {"primary", "plugin:window|primary_monitor", {}, {}},
      {"monitors", "plugin:window|available_monitors", {}, {}},
      {"atPoint", "plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}, {}},
      {"offScreen", "plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}}, ok(nullptr)},
      {"cursor", "plugin:window|cursor_position", {}, {}},
      {"activity", "plugin:window|activity_name", {}, ok(nullptr)},
      {"hideB", "plugin:window|hide", b, ok(nullptr)},
      {"hiddenB", "plugin:window|is_visible", b, ok(false)},
      {"showB", "plugin:window|show", b, ok(nullptr)},
      {"shownB", "plugin:window|is_visible", b, ok(true)},
      {"unminimize", "plugin:window|unminimize", {}, ok(nullptr)},
      {"focus", "plugin:window|set_focus", {}, ok(nullptr)},
      {"drag", "plugin:window|start_dragging", {}, err("no mouse button is pressed")},
      {"nobody", "plugin:window|is_visible", {{"label", "nobody"}}, err("window not found")},
      {"webviews", "plugin:webview|get_all_webviews", {}, {}},
      {"viewPos", "plugin:webview|webview_position", {}, {}},
      {"viewSizeB", "plugin:webview|webview_size", b, ok({{"width", 120}, {"height", 90}})},
      {"devtools", "plugin:webview|internal_toggle_devtools", {}, ok(nullptr)},
  };
  // The page is built from the cases while their machine-dependent expectations are still null;
  // only the call triples reach the page.
  test::set_page("/win.html", calls_page("win", calls_of(cases)));
  test::WindowGuard main(test::open("main", "win.html"));
  Json out = test::wait_report("win");
  ASSERT_FALSE(out.is_null());
  out = out["out"];

  // What the window layer itself says, answered to the page unchanged.
  auto pos = main->outer_position().value();
  auto size = main->outer_size().value();
  auto monitors = cv::platform::available_monitors().value();
  // The expected monitor objects below assume exactly one monitor.
  ASSERT_EQ(monitors.size(), 1u);
  // The screen as the display reports it, whatever size the virtual screen was started with.
  GdkMonitor* screen = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_NE(screen, nullptr);
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(screen, &geometry);
  const int scale = gdk_monitor_get_scale_factor(screen);
  // The name is null when the window layer reports none. The work area comes from the window
  // layer, and scaleFactor is fixed at 1, matching the "scale" case.
  Json monitor = {{"name", monitors[0].name ? Json(*monitors[0].name) : Json(nullptr)},
                  {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
                  {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
                  {"workArea", {{"position", {{"x", monitors[0].work_position.x}, {"y", monitors[0].work_position.y}}},
                                {"size", {{"width", monitors[0].work_size.width}, {"height", monitors[0].work_size.height}}}}},
                  {"scaleFactor", 1}};
  // Fills in each null expectation from what this process observed, keyed by case name.
  for (Case& c : cases) {
    std::string key = c.key;
    // The window list is expected in label order: bubble before main.
    if (key == "all") c.expected = ok({"bubble", "main"});
    if (key == "theme") {
      // The desktop's scheme may be followed (a portal on the test bus): the answer is GTK's choice.
      gboolean dark = FALSE;
      // Reads the same GTK setting the theme answer follows, so the expectation agrees whichever
      // scheme the desktop chose.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      c.expected = ok(dark ? "dark" : "light");
    }
    if (key == "outerPos") c.expected = ok({{"x", pos.x}, {"y", pos.y}});
    if (key == "outerSize") c.expected = ok({{"width", size.width}, {"height", size.height}});
    // With one monitor, the current, primary and at-point answers must all be that monitor.
    if (key == "current" || key == "primary" || key == "atPoint") c.expected = ok(monitor);
    if (key == "monitors") c.expected = ok(Json::array({monitor}));
    if (key == "webviews")
      c.expected = ok(Json::parse(R"([{"label":"bubble","windowLabel":"bubble"},{"label":"main","windowLabel":"main"}])"));
  }
  // The content area lies inside the frame; the view sits exactly on it.
  ASSERT_TRUE(out["innerPos"].contains("ok")) << out["innerPos"];
  // Only an inequality against the outer position holds across window managers, since the frame's
  // thickness varies.
  EXPECT_GE(out["innerPos"]["ok"]["x"].get<int>(), pos.x);
  EXPECT_GE(out["innerPos"]["ok"]["y"].get<int>(), pos.y);
  EXPECT_EQ(out["viewPos"], out["innerPos"]);
  // The pointer can be anywhere, so only the shape of the answer is checked.
  EXPECT_TRUE(out["cursor"]["ok"]["x"].is_number() && out["cursor"]["ok"]["y"].is_number()) << out["cursor"];
  // These three were checked above; their null expectations are removed so expect_cases does not
  // compare them.
  for (const char* skip : {"innerPos", "viewPos", "cursor"})
    std::erase_if(cases, [&](const Case& c) { return std::string(c.key) == skip; });
  expect_cases(out, cases);

  // Finds the main window by its title, which the "title" case showed is "main", and takes its
  // single child as the web view.
  WebKitWebView* record_view = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == "main") record_view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data)));
  }
  g_list_free(all);
  ASSERT_NE(record_view, nullptr);
  // After internal_toggle_devtools answered null, the inspector still has no view of its own, so
  // nothing was opened.
  EXPECT_EQ(webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(record_view)), nullptr)
      << "no inspector without developer extras";
}

TEST(Plugins, EventsFromAPageReachEveryWindowOrTheNamedOne) {
  test::set_page("/listen.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  // Every envelope the shell sends this document, before the page script picks listeners by name.
  const sent = [];
  window.addEventListener('__cv_bridge_event', (e) => sent.push(JSON.parse(e.detail).event));
  const me = (await s.core.invoke('echo')).window;
  const got = [];
  await s.event.listen('cv://note', (e) => {
    got.push(e);
    if (e.payload && e.payload.last) s.core.invoke('report', { page: 'heard-' + me, got, sent });
  });
  if (me === 'bubble') await s.event.listen('cv://other', () => {});
  await s.core.invoke('ready');
  if (me !== 'main') return;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const answers = [
    await settle(s.core.invoke('plugin:event|emit', { event: 'cv://note', payload: { to: 'all' } })),
    await settle(s.core.invoke('plugin:event|emit_to', { target: 'bubble', event: 'cv://note', payload: 7 })),
    await settle(s.core.invoke('plugin:event|emit_to', { target: 'nobody', event: 'cv://note' })),
    await settle(s.core.invoke('plugin:event|emit', { event: 'cv://other', payload: 1 })),
    await settle(s.core.invoke('plugin:event|emit', { payload: 1 })),
  ];
  s.core.invoke('report', { page: 'emitted', answers });
  await s.core.invoke('plugin:event|emit', { event: 'cv://note', payload: { last: true } });
})();
</script>)HTML");
  // Counts "ready" calls so the test knows when a page has registered its listeners.
  int ready = 0;
  test::on_ready = [&](const cv::Invocation&) { ++ready; };
  test::WindowGuard bubble(test::open("bubble", "listen.html"));
  // The bubble must be listening before main opens, because main starts emitting as soon as its
  // own listeners are set.
  ASSERT_TRUE(test::pump_until([&] { return ready == 1; }));
  test::WindowGuard main(test::open("main", "listen.html"));
  Json emitted = test::wait_report("emitted");
  Json heard_main = test::wait_report("heard-main");
  Json heard_bubble = test::wait_report("heard-bubble");
  // The hook captures the local counter by reference, so it is cleared before the counter goes out
  // of scope.
  test::on_ready = nullptr;
  ASSERT_FALSE(emitted.is_null());
  EXPECT_EQ(emitted["answers"][0], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(emitted["answers"][1], Json::parse(R"({"ok":null})"));
  // Emitting to a target that does not exist is not an error; the call still answers null.
  EXPECT_EQ(emitted["answers"][2], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(emitted["answers"][3], Json::parse(R"({"ok":null})"));
  // An emit without an event name is refused with the argument error.
  EXPECT_EQ(emitted["answers"][4]["err"],
            "invalid args `event` for command `emit`: command emit missing required key event");
  // Main hears the broadcasts but not the payload 7 that was aimed at the bubble.
  EXPECT_EQ(heard_main["got"], Json::parse(R"([
    {"event":"cv://note","payload":{"to":"all"}},
    {"event":"cv://note","payload":{"last":true}}])"));
  EXPECT_EQ(heard_bubble["got"], Json::parse(R"([
    {"event":"cv://note","payload":{"to":"all"}},
    {"event":"cv://note","payload":7},
    {"event":"cv://note","payload":{"last":true}}])"));
  // The shell sends an event only to the documents listening to its name: "cv://other" went to the
  // bubble alone. (The report leaves from inside the last note's delivery, before the page's own
  // record of that note.)
  EXPECT_EQ(heard_main["sent"], Json::parse(R"(["cv://note"])"));
  EXPECT_EQ(heard_bubble["sent"], Json::parse(R"(["cv://note","cv://note","cv://other"])"));
}

// Restores HOME when the test ends.
class HomeGuard {
 public:
  // Saves HOME (or an empty string when it is unset) before pointing HOME at the temporary
  // directory.
  explicit HomeGuard(const std::filesystem::path& home) : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() { setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The autostart entry is expected under HOME's .config/autostart, so a temporary HOME keeps the
// real one untouched.
TEST(Plugins, AutostartWritesTheShellsOwnDesktopEntry) {
  // mkdtemp replaces the X's in place and creates the directory, or returns null on failure.
  char tmpl[] = "/tmp/cv-autostart-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path home = tmpl;
  HomeGuard guard(home);
  std::filesystem::path file = home / ".config/autostart/platform-test.desktop";
  // enable, is_enabled and disable are run through both the raw commands and the page wrapper. The
  // wrapper's enable runs last, so the desktop entry still exists when the file is read below.
  const std::vector<Case> cases = {
      {"before", "plugin:autostart|is_enabled", {}, ok(false)},
      {"enable", "plugin:autostart|enable", {}, ok(nullptr)},
      {"enabled", "plugin:autostart|is_enabled", {}, ok(true)},
      {"disable", "plugin:autostart|disable", {}, ok(nullptr)},
      {"after", "plugin:autostart|is_enabled", {}, ok(false)},
      {"wrapperEnable", "shell.autostart.enable", {}, ok(nullptr)},
      {"wrapper", "shell.autostart.isEnabled", {}, ok(true)},
  };
  expect_cases(run_calls("main", "autostart", calls_of(cases)), cases);
  // The written entry must equal what autostart_entry builds from the application name and this
  // executable's path.
  EXPECT_EQ(cv::read_file(file), cv::platform::autostart_entry("platform-test", cv::current_exe_string()));

  // A regular file where the folder belongs: enabling fails with the system's text.
  std::filesystem::remove_all(home / ".config");
  std::ofstream(home / ".config") << "x";
  // The expected failure text comes from calling autostart_enable directly in this process; the
  // assert checks that this call really failed.
  std::string expected = cv::platform::autostart_enable("platform-test").value_or("");
  ASSERT_FALSE(expected.empty());
  const std::vector<Case> failing = {
      {"enable", "plugin:autostart|enable", {}, err(expected)},
      {"enabled", "plugin:autostart|is_enabled", {}, ok(false)},
  };
  // After the failed enable, is_enabled must still answer false.
  expect_cases(run_calls("main", "autostart-fails", calls_of(failing)), failing);
  // Removes the temporary home; the guard then puts HOME back as the test returns.
  std::filesystem::remove_all(home);
}

// The dialog of the given kind that is on screen now, if any.
GtkWidget* shown_dialog(GType type) {
  // Walks every toplevel window and keeps the last visible one of the requested type, or null when
  // none is shown.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Each dialog is answered by the test from the main loop while the page waits, which shows that an
// open dialog does not block other calls.
TEST(Plugins, DialogsAnswerTheUsersChoiceWhileTheMainThreadKeepsServing) {
  char tmpl[] = "/tmp/cv-dialog-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::ofstream(dir / "notes.txt") << "n";
  // Each step is [name, kind, text, options]. The text is null for file choosers, because the page
  // passes only the options to s.dialog[kind].
  const Json steps = Json::array({
      Json::array({"message", "message", "保存好了", Json{{"title", "澜岑"}, {"kind", "warning"}, {"okLabel", "好"}}}),
      Json::array({"messageClosed", "message", "x", Json::object()}),
      Json::array({"open", "open", nullptr, Json{{"defaultPath", (dir / "notes.txt").string()}}}),
      Json::array({"openCancelled", "open", nullptr, Json::object()}),
      Json::array({"save", "save", nullptr, Json{{"defaultPath", (dir / "new.txt").string()}}}),
  });
  test::set_page("/dialogs.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  for (const [name, kind, text, options] of )HTML" + steps.dump() + R"HTML() {
    const answer = settle(kind === 'message' ? s.dialog.message(text, options) : s.dialog[kind](options));
    // Answered while the dialog is still up: the main thread is not held by it.
    const echo = await settle(s.core.invoke('echo', { during: name }));
    await s.core.invoke('report', { page: 'dialog-up-' + name, echo });
    s.core.invoke('report', { page: 'dialog-' + name, answer: await answer });
  }
})();
</script>)HTML");
  test::WindowGuard w(test::open("main", "dialogs.html"));

  // Waits until the echo sent during the dialog has been answered, checks it came back for this
  // step, then finds the dialog on screen.
  auto up = [&](const std::string& name, GType type) -> GtkWidget* {
    Json r = test::wait_report("dialog-up-" + name);
    EXPECT_EQ(r["echo"]["ok"]["args"]["during"], name) << r;
    GtkWidget* dialog = shown_dialog(type);
    EXPECT_NE(dialog, nullptr) << name << ": no dialog on screen";
    return dialog;
  };
  auto answer = [&](const std::string& name) { return test::wait_report("dialog-" + name)["answer"]; };

  GtkWidget* message = up("message", GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(message, nullptr);
  g_autofree char* text = nullptr;
  GtkMessageType type{};
  g_object_get(message, "text", &text, "message-type", &type, nullptr);
  EXPECT_STREQ(text, "保存好了");
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(message)), "澜岑");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(message)));
  // The newest report is still the "up" one, so the message has not answered before the test
  // responds to it.
  EXPECT_TRUE(test::reports().back().value("page", "") == "dialog-up-message") << "answered before the user chose";
  // OK makes the message answer true; closing it at 778 makes it answer false.
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_OK);
  EXPECT_EQ(answer("message"), Json::parse(R"({"ok":true})"));

  message = up("messageClosed", GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(message, nullptr);
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(answer("messageClosed"), Json::parse(R"({"ok":false})"));

  GtkWidget* chooser = up("open", GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
  // The chooser may apply the default path after it appears, so the main loop is pumped for up to
  // 5000 ms until notes.txt is selected.
  test::pump_until([&] {
    g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    return name && dir / "notes.txt" == name;
  }, 5000);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer("open"), ok((dir / "notes.txt").string()));

  chooser = up("openCancelled", GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  // Cancelling a chooser answers null rather than an error.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answer("openCancelled"), Json::parse(R"({"ok":null})"));

  chooser = up("save", GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  // Accepting the save chooser answers its default path, even though new.txt was never created.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer("save"), ok((dir / "new.txt").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
