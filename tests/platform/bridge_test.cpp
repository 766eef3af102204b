// The page bridge end to end: real web views, the real scripts, a fake asset table.
#include <gtest/gtest.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "loopback_server.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CV_TEST_ASAN 1
#endif
#ifdef CV_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using cv::Json;

// The page runs every check in one async sequence and sends all results in a single 'report' call.
// settle turns each promise into {ok} or {err, type}, so one rejection never stops the sequence
// and the test can check that errors arrive as strings. The echo text carries a quote, a
// backslash, U+2028 and a NUL, which must survive the trip both ways.
constexpr const char* kBridgePage = R"HTML(<!doctype html><meta charset="utf-8"><html><body><script>
(async () => {
  const s = window.__CV_SHELL__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e, type: typeof e }));
  const out = {};
  out.init = typeof window.__TEST_INIT__ === 'undefined' ? null : window.__TEST_INIT__;
  out.pageWorldHandler = typeof (window.webkit && window.webkit.messageHandlers &&
                                 window.webkit.messageHandlers.cv_bridge);
  out.echo = await settle(s.core.invoke('echo', { text: 'a"b\\c\u2028\u0000', n: 5, list: [true, null] }));
  out.echoAsync = await settle(s.core.invoke('echo_async', { text: '澜岑' }));
  out.missingArg = await settle(s.core.invoke('echo_async', {}));
  out.fails = await settle(s.core.invoke('fails'));
  out.unknown = await settle(s.core.invoke('Echo'));
  out.trailing = await settle(s.core.invoke('echo '));
  out.acl = await settle(s.core.invoke('plugin:window|close'));
  out.noPlugin = await settle(s.core.invoke('plugin:nosuch|thing'));
  out.pluginMissing = await settle(s.core.invoke('plugin:menu|new'));
  out.version = await settle(s.app.getVersion());
  out.badListen = await settle(s.core.invoke('plugin:event|listen', { event: 5, handler: 1 }));
  out.drag = await settle(s.core.invoke('plugin:window|start_dragging'));
  out.wrappers = ['autostart', 'dialog', 'notification', 'updater'].map((k) => typeof s[k]);
  out.updater = await settle(s.updater.check());
  s.core.invoke('report', { page: 'bridge', out });
})();
</script></body></html>)HTML";

// Opens the window with an init script that sets __TEST_INIT__, waits for the page's single
// report, then compares each settled result with the exact answer or refusal text expected from
// the shell.
TEST(Bridge, AnswersOwnCommandsAndRefusesWithExactTexts) {
  test::set_page("/index.html", kBridgePage);
  test::WindowGuard w(test::open("main", "index.html", "window.__TEST_INIT__ = \"from init\";"));
  Json r = test::wait_report("bridge");
  // A null report means no report under that page key came back before the wait ended, so every
  // check below would be meaningless.
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  const Json& out = r["out"];
  EXPECT_EQ(r["window"], "main");
  EXPECT_EQ(out["init"], "from init");
  // The page reads the handler chain through typeof, so a handler hidden from the page world shows
  // up as the string "undefined", not as null.
  EXPECT_EQ(out["pageWorldHandler"], "undefined") << "the native handler must not be visible to the page world";

  Json echoed = out["echo"]["ok"];
  EXPECT_EQ(echoed["window"], "main");
  // The NUL is appended on its own because a std::string built from a string literal stops at the
  // first '\0'.
  EXPECT_EQ(echoed["args"]["text"], std::string("a\"b\\c\u2028") + std::string(1, '\0'));
  EXPECT_EQ(echoed["args"]["n"], 5);
  EXPECT_EQ(echoed["args"]["list"], Json::parse("[true,null]"));
  EXPECT_EQ(out["echoAsync"]["ok"]["text"], "澜岑");

  // Each refusal pairs the page's result key with the exact rejection text. Command names match
  // exactly, so 'Echo' is unknown, and 'echo ' keeps its trailing space, which shows up as a
  // double space before "not found".
  struct Refusal {
    const char* key;
    std::string text;
  };
  const Refusal refusals[] = {
      {"fails", "磁盘已满：\"x\""},
      {"unknown", "Command Echo not found"},
      {"trailing", "Command echo  not found"},
      {"acl", "Command plugin:window|close not allowed by ACL"},
      {"noPlugin", "Command plugin:nosuch|thing not allowed by ACL"},
      {"pluginMissing", "Command new not found"},
      {"drag", "no mouse button is pressed"},
      {"updater", "Command plugin:updater|check not allowed by ACL"},
  };
  // SCOPED_TRACE adds the result key to any failure reported in this iteration.
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.key);
    EXPECT_EQ(out[refusal.key]["err"], refusal.text);
    EXPECT_EQ(out[refusal.key]["type"], "string") << "errors reach the page as plain strings";
  }
  EXPECT_EQ(out["missingArg"]["err"], "invalid args `text` for command `echo_async`: command echo_async missing required key text");
  // Only the prefix of the listen error is fixed. rfind(prefix, 0) returns 0 exactly when the text
  // starts with that prefix, and the whole result is printed on failure.
  EXPECT_EQ(out["badListen"]["err"].get<std::string>().rfind("invalid args `event` for command `listen`: ", 0), 0u)
      << out["badListen"];
  EXPECT_EQ(out["version"]["ok"], "9.8.7");
  // All four wrapper objects exist on the shell object, even though the updater's check command is
  // refused by the ACL above.
  EXPECT_EQ(out["wrappers"], Json::parse(R"(["object","object","object","object"])"));
}

// Two windows load the same page and each reports under a key built from its own label, which echo
// returns. The version call is answered for "bubble" and refused for "other", while echo answers
// both.
TEST(Bridge, PluginGrantFollowsTheCallingWindowLabel) {
  test::set_page("/labels.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  s.core.invoke('report', { page: 'labels-' + (await s.core.invoke('echo')).window,
                            version: await settle(s.app.getVersion()) });
})();
</script>)HTML");
  test::WindowGuard bubble(test::open("bubble", "labels.html"));
  test::WindowGuard other(test::open("other", "labels.html"));
  EXPECT_EQ(test::wait_report("labels-bubble")["version"]["ok"], "9.8.7");
  Json r = test::wait_report("labels-other");
  EXPECT_EQ(r["window"], "other") << "own commands are open to every window";
  EXPECT_EQ(r["version"]["err"], "Command plugin:app|version not allowed by ACL");
}

TEST(Bridge, EventsReachListenersWithTheEnvelope) {
  test::set_page("/events.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const got = [];
  const off = await s.event.listen('cv://gone', () => got.push('gone'));
  await off();
  await s.event.listen('cv://ping', (e) => {
    got.push(e);
    if (e.payload && e.payload.last) s.core.invoke('report', { page: 'events', got });
  });
  await s.core.invoke('ready');
})();
</script>)HTML");
  bool ready = false;
  test::on_ready = [&](const cv::Invocation&) { ready = true; };
  test::WindowGuard w(test::open("main", "events.html"));
  ASSERT_TRUE(test::pump_until([&] { return ready; }));
  // emit_to reports false when no window carries the label, and nothing is delivered.
  EXPECT_FALSE(cv::platform::emit_to("nobody", "cv://ping", Json{{"n", 0}}));
  // Emitted after the page's off() finished, so it must not be heard: the expected list has no
  // 'gone' entry.
  cv::platform::emit_all("cv://gone", nullptr);
  // The payload text holds a quote, "</script>" and U+2028, which must reach the listener
  // unchanged inside the event envelope.
  EXPECT_TRUE(cv::platform::emit_to("main", "cv://ping", Json{{"text", "\"</script>\u2028"}, {"n", 1}}));
  // The page has no listener for this name, so it is absent from the expected list.
  cv::platform::emit_all("cv://other", Json{{"n", 2}});
  cv::platform::emit_all("cv://ping", nullptr);
  // The page sends its report on the event whose payload has last set, so this event closes the
  // list. The null payload emitted just before arrives as null.
  cv::platform::emit_all("cv://ping", Json{{"last", true}});
  Json r = test::wait_report("events");
  // on_ready captures this test's local by reference, so it is cleared before any later 'ready'
  // call could write to a variable that no longer exists.
  test::on_ready = nullptr;
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["got"], Json::parse(R"([
    {"event":"cv://ping","payload":{"text":"\"</script>\u2028","n":1}},
    {"event":"cv://ping","payload":null},
    {"event":"cv://ping","payload":{"last":true}}])"));
}

// Memory the shell holds, in bytes: the resident anonymous memory once malloc has handed back what
// it can. With the address sanitizer freed blocks wait in its quarantine, so there the live heap
// is what counts.
std::size_t held_memory() {
#ifdef CV_TEST_ASAN
  // The sanitizer's count of live heap bytes, so the quarantine does not hide freed memory.
  return __sanitizer_get_current_allocated_bytes();
#else
  // malloc_trim(0) hands free heap pages back to the system, so RssAnon counts only what is still
  // in use.
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  // 0 when the status file has no RssAnon line.
  return 0;
#endif
}

// Every event hands its whole text to the view; none of it may stay behind in the shell.
TEST(Bridge, DeliveredEventsLeaveNoMemoryBehind) {
  // The page counts the events and the text length it receives, and reports under 'big-<round>'
  // when the event flagged last arrives. Its counters are never reset between rounds.
  test::set_page("/big.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  let n = 0, bytes = 0;
  await s.event.listen('cv://big', (e) => {
    n++;
    bytes += e.payload.text.length;
    if (e.payload.last) s.core.invoke('report', { page: 'big-' + e.payload.round, n, bytes });
  });
  await s.core.invoke('ready');
})();
</script>)HTML");
  bool ready = false;
  test::on_ready = [&](const cv::Invocation&) { ready = true; };
  test::WindowGuard w(test::open("main", "big.html"));
  ASSERT_TRUE(test::pump_until([&] { return ready; }));
  // Cleared as soon as the page is ready, because the lambda refers to this test's local.
  test::on_ready = nullptr;
  constexpr std::size_t kMiB = 1024 * 1024;
  // One 5 MiB string (5242880 'x' bytes) is reused by every event, so the test itself holds it
  // only once.
  const std::string text(5 * kMiB, 'x');
  // Emits count events tagged with round, flagging the final one last. A failed ASSERT inside the
  // lambda only returns from the lambda, so it ends this round's sends, not the test.
  auto send = [&](int round, int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(cv::platform::emit_to("main", "cv://big", Json{{"round", round}, {"last", i == count - 1}, {"text", text}}));
  };
  // A first round settles what the first delivery allocates once.
  send(1, 3);
  // The warm-up round of 3 events; the measurement starts only after it has been reported and the
  // loop has run a while longer.
  ASSERT_FALSE(test::wait_report("big-1", 60000).is_null());
  test::pump_for(300);
  std::size_t before = held_memory();
  send(2, 40);
  Json r = test::wait_report("big-2", 120000);
  ASSERT_FALSE(r.is_null()) << "the page did not get all events";
  // 43 = 3 warm-up events + 40 measured ones, since the page keeps counting across rounds; the
  // byte total is 43 * 5242880 = 225443840.
  EXPECT_EQ(r["n"], 43);
  EXPECT_EQ(r["bytes"], 43 * 5 * kMiB);
  test::pump_for(500);
  std::size_t after = held_memory();
  // The growth is computed in signed doubles, so memory that shrank gives a negative figure
  // instead of a wrapped-around size_t.
  double grown = (double(after) - double(before)) / kMiB;
  std::cout << "[ figure ] shell memory after 40 x 5 MiB events: " << after / kMiB << " MiB, was " << before / kMiB
            << " MiB (" << (grown >= 0 ? "+" : "") << grown << " MiB)\n";
  // The 40 events carried 200 MiB of text. A limit of 60 MiB allows some slack but fails if a
  // sizeable share of that text is still held.
  EXPECT_LT(grown, 60.0) << "the delivered events stayed in the shell's memory";
}

// document.open() drops every listener of the window, the bridge's own ones too; calls made after
// it still get their one answer, and events still arrive.
TEST(Bridge, CallsAndEventsSurviveDocumentOpen) {
  // The listener is registered before any document.open(). The first echo is issued in the same
  // task as open(); a later one follows. The document is then emptied and opened again. The report
  // is awaited before 'ready' is sent, so the test reads the call results before it emits any
  // events.
  test::set_page("/reopen.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const heard = [];
  await s.event.listen('cv://after', (e) => {
    heard.push(e.payload);
    if (heard.length === 2) s.core.invoke('report', { page: 'reopened-events', heard });
  });
  // A call made in the same task as document.open(), before the relay could see the change.
  document.open();
  const same = settle(s.core.invoke('echo', { text: 'same task' }));
  document.write('<p>written</p>');
  document.close();
  const out = { same: await same };
  out.later = await settle(s.core.invoke('echo', { text: 'later' }));
  // Opened again from a document that no longer has any children: nothing tells the relay.
  document.removeChild(document.documentElement);
  document.open();
  document.close();
  out.empty = await settle(s.core.invoke('echo', { text: 'empty' }));
  out.failing = await settle(s.core.invoke('fails'));
  out.written = document.body ? document.body.textContent : null;
  await s.core.invoke('report', { page: 'reopened', out });
  s.core.invoke('ready');
})();
</script>)HTML");
  bool ready = false;
  test::on_ready = [&](const cv::Invocation&) { ready = true; };
  test::WindowGuard w(test::open("main", "reopen.html"));
  // Returns only if every call made after document.open(), including the one in the same task, was
  // answered.
  Json r = test::wait_report("reopened");
  ASSERT_FALSE(r.is_null()) << "a call after document.open() was never answered";
  const Json& out = r["out"];
  EXPECT_EQ(out["same"]["ok"]["args"]["text"], "same task") << out;
  EXPECT_EQ(out["later"]["ok"]["args"]["text"], "later") << out;
  EXPECT_EQ(out["empty"]["ok"]["args"]["text"], "empty") << out;
  EXPECT_EQ(out["failing"]["err"], "磁盘已满：\"x\"");
  // 'ready' follows the report, so the events below are emitted to the document as it stands after
  // both open() calls.
  ASSERT_TRUE(test::pump_until([&] { return ready; }));
  test::on_ready = nullptr;
  EXPECT_TRUE(cv::platform::emit_to("main", "cv://after", Json{{"n", 1}}));
  cv::platform::emit_all("cv://after", Json{{"n", 2}});
  Json events = test::wait_report("reopened-events");
  ASSERT_FALSE(events.is_null()) << "events stopped after document.open()";
  // Both the targeted event and the broadcast reach the listener registered before
  // document.open(), in emission order.
  EXPECT_EQ(events["heard"], Json::parse(R"([{"n":1},{"n":2}])"));
}

// LoopbackServer serves pages and data from another origin at web.url(path), for the foreign frame
// and the navigation attempt.
TEST(Bridge, FramesAndForeignPagesGetNothing) {
  test::LoopbackServer web;
  // Each frame reports what it can see, and tries to talk to the relay of its own window.
  const std::string probe = R"JS(
    const seen = { kind: KIND, shell: typeof window.__CV_SHELL__, init: typeof window.__TEST_INIT__,
                   relay: typeof window.__cvRelay,
                   handler: typeof (window.webkit && window.webkit.messageHandlers &&
                                    window.webkit.messageHandlers.cv_bridge) };
    window.dispatchEvent(new CustomEvent('__cv_bridge_request',
        { detail: JSON.stringify({ id: 1, cmd: 'report', args: { page: 'leak-' + KIND } }) }));
    parent.postMessage(JSON.stringify(seen), '*');)JS";
  // KIND is declared as a JS constant in front of the probe, so one probe script serves all three
  // frames.
  auto page = [&](const char* kind) { return "<!doctype html><script>const KIND='" + std::string(kind) + "';" + probe + "</script>"; };
  test::set_page("/frame.html", page("same"));
  web.set("/probe.html", page("foreign"));
  web.set("/data.json", R"({"hello":"loopback"})");
  web.set("/elsewhere.html", "<!doctype html><p>foreign top page</p>");
  std::string srcdoc;
  // The sandboxed frame's document goes into a double-quoted srcdoc attribute, so each '"' becomes
  // &quot; and every other character is copied as is.
  for (char c : page("sandboxed")) srcdoc += c == '"' ? std::string("&quot;") : std::string(1, c);
  // The top page waits for all three frames' messages, fetches JSON from the loopback server, then
  // tries to navigate to a foreign page. A second later it reports its href; the expected href
  // shows the window stayed on frames.html.
  test::set_page("/frames.html", R"HTML(<!doctype html><body><script>
  const seen = [];
  window.addEventListener('message', async (e) => {
    seen.push(JSON.parse(e.data));
    if (seen.length !== 3) return;
    // The page may fetch from the loopback server; it may not leave the own origin.
    const data = await fetch(')HTML" + web.url("/data.json") + R"HTML(').then((r) => r.json(), (e) => String(e));
    window.location.href = ')HTML" + web.url("/elsewhere.html") + R"HTML(';
    setTimeout(() => window.__CV_SHELL__.core.invoke('report',
        { page: 'frames', seen, data, href: window.location.href }), 1000);
  });
</script><iframe src="/frame.html"></iframe><iframe sandbox="allow-scripts" srcdoc=")HTML" + srcdoc +
                                          R"HTML("></iframe><iframe src=")HTML" + web.url("/probe.html") +
                                          R"HTML("></iframe></body>)HTML");
  // The init script sets __TEST_INIT__ for the top frame; each frame must still see it as
  // undefined.
  test::WindowGuard w(test::open("main", "frames.html", "window.__TEST_INIT__ = 1;"));
  Json r = test::wait_report("frames");
  ASSERT_FALSE(r.is_null());
  // One message per frame: the same-origin iframe, the sandboxed srcdoc iframe and the
  // loopback-served iframe.
  ASSERT_EQ(r["seen"].size(), 3u);
  for (const Json& frame : r["seen"]) {
    SCOPED_TRACE(frame.dump());
    EXPECT_EQ(frame["shell"], "undefined");
    EXPECT_EQ(frame["init"], "undefined");
    EXPECT_EQ(frame["relay"], "undefined");
    EXPECT_EQ(frame["handler"], "undefined");
  }
  // Fetching from another origin is allowed; only leaving the own origin in the top frame is
  // refused.
  EXPECT_EQ(r["data"], Json::parse(R"({"hello":"loopback"})"));
  EXPECT_EQ(r["href"], "corvane://localhost/frames.html");
  EXPECT_EQ(w->url().value_or(""), "corvane://localhost/frames.html");
  // Gives the frames' raw requests time to arrive, then checks that no recorded report's page key
  // starts with "leak-".
  test::pump_for(300);
  for (const Json& report : test::reports())
    EXPECT_NE(report.value("page", "").rfind("leak-", 0), 0u) << "a frame reached the bridge: " << report;
}

// A page at `path` that makes the call `command` and at once replaces itself with its "?next"
// document, which runs `next` (with `s` the shell's object).
void set_replacing_page(const std::string& path, const std::string& command, const std::string& next) {
  // The first load has no "?next" search, so it fires the command without awaiting it and replaces
  // itself with path?next. Only that second load runs next.
  test::set_page(path, R"HTML(<!doctype html><meta charset="utf-8"><script>
  const s = window.__CV_SHELL__;
  if (location.search !== '?next') {
    s.core.invoke(')HTML" + command + R"HTML(');
    location.replace(')HTML" + path + R"HTML(?next');
  } else {
)HTML" + next + R"HTML(
  }
</script>)HTML");
}

// The first document makes a 'slow' call and goes away at once. The second echoes and reports, and
// the test then waits for slow_finished to rise, which marks that the slow call finished after its
// caller was gone.
TEST(Bridge, AnswerAfterTheCallerReloadedIsHarmless) {
  set_replacing_page("/reload.html", "slow", "s.core.invoke('echo').then(() => s.core.invoke('report', { page: 'reloaded' }));");
  // Read before the window opens, so completions left over from earlier tests cannot satisfy the
  // wait.
  int before = test::slow_finished.load();
  test::WindowGuard w(test::open("main", "reload.html"));
  ASSERT_FALSE(test::wait_report("reloaded").is_null());
  ASSERT_TRUE(test::pump_until([&] { return test::slow_finished.load() > before; }));
  test::pump_for(300);  // the late answer is delivered to the gone page
  // The window still answers for its URL after the late answer was delivered.
  EXPECT_TRUE(w->url().ok());
}

// The window's next document numbers its calls from 1 again: the answer to a call of the document
// that went away must not reach it, where the same id names another call.
TEST(Bridge, LateAnswerNeverReachesTheNextDocument) {
  set_replacing_page("/late.html", "held", R"JS(
    const late = [];
    window.addEventListener('__cv_bridge_response', (e) => {
      if (e.detail.includes('"late"')) late.push(e.detail);
    });
    s.event.listen('cv://done', () => s.core.invoke('report', { page: 'late', late, search: location.search }))
      .then(() => s.core.invoke('ready'));)JS");
  bool ready = false;
  test::on_ready = [&](const cv::Invocation&) { ready = true; };
  // The held call stays unfinished until the next document is ready, so its answer can only arrive
  // after the document that made it is gone.
  test::release_held = false;
  int before = test::held_finished.load();
  test::WindowGuard w(test::open("main", "late.html"));
  bool next_ready = test::pump_until([&] { return ready; });
  // Released before the ASSERT, so the held call can finish even when the next document never
  // started.
  test::release_held = true;
  ASSERT_TRUE(next_ready) << "the next document did not start";
  ASSERT_TRUE(test::pump_until([&] { return test::held_finished.load() > before; }));
  test::pump_for(500);  // the late answer comes back through the main loop
  // Emitted only after the held call finished and the loop ran, so the page's report includes
  // anything the late answer delivered.
  cv::platform::emit_to("main", "cv://done", nullptr);
  Json r = test::wait_report("late");
  test::on_ready = nullptr;
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["search"], "?next");
  EXPECT_EQ(r["late"], Json::array()) << "the gone document's answer reached the next one";
}

// A request the shell cannot read is answered in its turn: after the calls its window sent before
// it, also when each is read on the main thread at once.
TEST(Bridge, UnreadableCallsAnswerInTheirTurn) {
  // Forty raw requests: each odd id from 2001 is readable, and each even id follows it with
  // trailing text that makes it unreadable. Only responses with ids of 2000 and above are
  // recorded, in arrival order.
  test::set_page("/turns.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const order = [];
  window.addEventListener('__cv_bridge_response', (e) => {
    const m = JSON.parse(e.detail);
    if (m.id >= 2000) order.push(m.id);
  });
  const raw = (text) => window.dispatchEvent(new CustomEvent('__cv_bridge_request', { detail: text }));
  for (let id = 2001; id < 2041; id += 2) {
    raw('{"id":' + id + ',"cmd":"echo"}');
    raw('{"id":' + (id + 1) + ',"cmd":"echo"} trailing');
  }
  while (order.length < 40) await new Promise((r) => setTimeout(r, 20));
  window.__CV_SHELL__.core.invoke('report', { page: 'turns', order });
})();
</script>)HTML");
  test::WindowGuard w(test::open("main", "turns.html"));
  Json r = test::wait_report("turns");
  ASSERT_FALSE(r.is_null()) << "not every call was answered";
  Json expected = Json::array();
  // The expected order is 2001 through 2040 ascending, so each unreadable call must be answered
  // between its readable neighbours.
  for (int id = 2001; id <= 2040; ++id) expected.push_back(id);
  EXPECT_EQ(r["order"], expected);
}

// A page may skip core.invoke and dispatch the relay's request itself: whatever it sends, the
// shell stays up and every request carrying a numeric id gets exactly one answer.
TEST(Bridge, HostileRequestsAreAnsweredOnceAndNeverCrash) {
  // Each raw request tests one way of breaking the message: deep nesting, a lone surrogate escape,
  // a duplicate key, a truncated text, a second value, a byte order mark, and an id that overflows
  // a double. Calls made through core.invoke with lone surrogates follow, and a final echo after
  // 1.5 s shows the shell still answers.
  test::set_page("/hostile.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const answers = {};
  window.addEventListener('__cv_bridge_response', (e) => {
    const m = JSON.parse(e.detail);
    // An id the shell cannot read as a number comes back as the relay saw it (Infinity: null).
    if (m.id === null) m.id = 'unnumbered';
    else if (m.id < 1000) return;
    // The deepest allowed answer is not sent back whole: the report would nest too deep itself.
    const value = m.id === 1007 ? 'deep' : m.value;
    (answers[m.id] = answers[m.id] || []).push(m.ok ? { ok: value } : { err: m.error });
  });
  const raw = (id, text) => window.dispatchEvent(new CustomEvent('__cv_bridge_request', { detail: text }));
  const deep = (n, o, c) => o.repeat(n) + c.repeat(n);
  raw(1001, '{"id":1001,"cmd":"echo","args":' + deep(100000, '[', ']') + '}');
  raw(1002, '{"id":1002,"cmd":"echo","args":{"a":' + '{"a":'.repeat(70000) + '1' + '}'.repeat(70001) + '}');
  raw(1003, '{"id":1003,"cmd":"echo","args":{"text":"\\ud800"}}');
  raw(1004, '{"id":1004,"cmd":"echo","cmd":"fails"}');
  raw(1005, '{"id":1005,"cmd":"ec\\udc00ho"}');
  raw(1006, '{"id":1006,"cmd":"echo","args":' + deep(512, '[', ']').replace('[]', '[[]]') + '}');
  raw(1007, '{"id":1007,"cmd":"echo","args":' + deep(510, '[', ']') + '}');
  raw(1008, '{"id":1008,"cmd":');
  raw(1009, '{"id":1009,"cmd":"echo"} {}');
  raw(1010, '\ufeff{"id":1010,"cmd":"echo"}');
  raw(1011, '{"id":1e400,"cmd":"echo"}');
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const surrogate = await settle(s.core.invoke('echo', { text: '\ud800x' }));
  const name = await settle(s.core.invoke('\udfff'));
  await new Promise((r) => setTimeout(r, 1500));
  const after = await settle(s.core.invoke('echo', { text: 'still here' }));
  s.core.invoke('report', { page: 'hostile', answers, surrogate, name, after });
})();
</script>)HTML");
  // Opens the window and waits for the hostile page's report, with a longer wait than usual.
  test::WindowGuard w(test::open("main", "hostile.html"));
  Json r = test::wait_report("hostile", 30000);
  // On failure it prints the first 2000 characters of every report received so far.
  ASSERT_FALSE(r.is_null()) << "the page never reported: " << Json(test::reports()).dump().substr(0, 2000);
  const Json& answers = r["answers"];
  // The 1006 request nests 513 arrays inside the message object (the innermost '[]' becomes
  // '[[]]'), which is over this limit. The 510 arrays of 1007, plus the object, stay under it.
  const std::string deep = "malformed call: the message must be a JSON object of at most 512 levels";
  struct Case {
    const char* id;
    std::string error;  // "" when the call runs
  } cases[] = {
      {"1001", deep},
      {"1002", deep},
      {"1003", ""},
      {"1004", "malformed call: an object names the same key twice"},
      {"1005", "Command ec\uFFFDho not found"},
      {"1006", deep},
      {"1007", ""},
      {"1008", "malformed call: the message is not valid JSON"},
      {"1009", "malformed call: more bytes follow the JSON value"},
      {"1010", "malformed call: the message starts with a byte order mark"},
      {"unnumbered", "malformed call: a number is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(answers.contains(c.id)) << answers.dump().substr(0, 400);
    // Exactly one answer per request, whether it ran or was refused.
    ASSERT_EQ(answers[c.id].size(), 1u) << "one answer per request";
    if (c.error.empty())
      EXPECT_TRUE(answers[c.id][0].contains("ok")) << answers[c.id];
    else
      EXPECT_EQ(answers[c.id][0]["err"], c.error);
  }
  // The lone high surrogate escape in 1003 arrives as U+FFFD, and the call runs.
  EXPECT_EQ(answers["1003"][0]["ok"]["args"]["text"], "\uFFFD");
  EXPECT_EQ(r["surrogate"]["ok"]["args"]["text"], "\uFFFDx");
  // An unpaired surrogate in the command name becomes U+FFFD too, so the name matches no command.
  EXPECT_EQ(r["name"]["err"], "Command \uFFFD not found");
  EXPECT_EQ(r["after"]["ok"]["args"]["text"], "still here");
}

// Large requests are read away from the main thread; whatever the size of each, a window's calls
// are answered exactly once and in the order it sent them, unreadable ones included.
TEST(Bridge, LargeAndSmallCallsOfOneWindowAnswerInOrder) {
  // Mixes 8 MiB requests (8 << 20 = 8388608 bytes), small ones, unreadable ones, a path join of
  // 50000 entries and a failing call, all sent back to back. It records the ids of answers at 1000
  // and above in arrival order, then waits 300 ms more so a second answer to any id would still be
  // caught.
  test::set_page("/order.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const order = [];
  const answers = {};
  window.addEventListener('__cv_bridge_response', (e) => {
    const m = JSON.parse(e.detail);
    if (m.id < 1000) return;
    order.push(m.id);
    (answers[m.id] = answers[m.id] || []).push(m.ok ? { ok: m.ok } : { err: m.error });
  });
  const raw = (text) => window.dispatchEvent(new CustomEvent('__cv_bridge_request', { detail: text }));
  const big = 'x'.repeat(8 << 20);
  raw('{"id":1001,"cmd":"echo","args":{"text":"' + big + '"}}');
  raw('{"id":1002,"cmd":"echo"}');
  raw('{"id":1003,"cmd":"echo"} trailing');
  raw('{"id":1004,"cmd":"plugin:path|normalize","args":{"path":"' + big + '"}}');
  raw('{"id":1005,"cmd":"echo","args":{"text":"' + big + '"}} trailing');
  for (let id = 1006; id < 1026; ++id) raw('{"id":' + id + ',"cmd":"echo","args":{"n":' + id + '}}');
  raw('{"id":1026,"cmd":"plugin:path|join","args":{"paths":' + JSON.stringify(new Array(50000).fill('a')) + '}}');
  raw('{"id":1027,"cmd":"fails"}');
  raw('{"id":1028,"cmd":"echo"}');
  while (order.length < 28) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 300));  // room for a second answer to any of them
  s.core.invoke('report', { page: 'order', order, answers });
})();
</script>)HTML");
  test::WindowGuard w(test::open("main", "order.html"));
  Json r = test::wait_report("order", 60000);
  ASSERT_FALSE(r.is_null()) << "not every call was answered";
  Json expected = Json::array();
  for (int id = 1001; id <= 1028; ++id) expected.push_back(id);
  // Ids 1001 to 1028 exactly once each and ascending, however long each request took to read.
  EXPECT_EQ(r["order"], expected) << "each call answers once, in the order it was sent";
  const Json& answers = r["answers"];
  EXPECT_TRUE(answers["1001"][0].contains("ok"));
  EXPECT_EQ(answers["1003"][0]["err"], "malformed call: more bytes follow the JSON value");
  // The refused length, 8388608 bytes, is the page's 8 << 20 'x' text.
  EXPECT_EQ(answers["1004"][0]["err"],
            "invalid args `path` for command `normalize`: a path of 8388608 bytes is longer than any path (at most "
            "4096 bytes)");
  EXPECT_EQ(answers["1005"][0]["err"], "malformed call: more bytes follow the JSON value");
  EXPECT_EQ(answers["1026"][0]["err"],
            "invalid args `paths` for command `join`: 50000 entries are more than any path holds (at most 4096)");
  EXPECT_EQ(answers["1027"][0]["err"], "磁盘已满：\"x\"");
}

// The bridge's script messages as WebKit hands them to the shell, in arrival order: which view's
// content manager got it, through which handler, and whether it was the last piece of a long call.
class BridgeMessages {
 public:
  // The emitting content manager, the handler name taken from the signal's detail, and whether a
  // piece's header ended in ":1".
  struct Seen {
    gpointer content;
    std::string handler;
    bool last_piece;
  };

  BridgeMessages() {
    // Referencing the class runs its class initializer, which registers its signals, so the lookup
    // below finds the signal. The reference is dropped at once.
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
    signal_ = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    // The emission hook sees this signal on every user content manager, with this object as data.
    // That is why copying is deleted and the destructor removes the hook.
    hook_ = g_signal_add_emission_hook(signal_, 0, &BridgeMessages::hook, this, nullptr);
  }
  ~BridgeMessages() { g_signal_remove_emission_hook(signal_, hook_); }
  BridgeMessages(const BridgeMessages&) = delete;
  BridgeMessages& operator=(const BridgeMessages&) = delete;

  std::vector<Seen> seen;

 private:
  // params[0] is the emitting content manager. For a piece, params[1] holds the message text,
  // whose part up to the first newline is its header. Returning TRUE keeps the hook installed for
  // later emissions.
  static gboolean hook(GSignalInvocationHint* hint, guint n, const GValue* params, gpointer data) {
    Seen s{g_value_get_object(&params[0]), hint->detail ? g_quark_to_string(hint->detail) : "", false};
    if (s.handler == "cv_bridge_piece" && n > 1 && JSC_IS_VALUE(g_value_get_object(&params[1]))) {
      g_autofree char* text = jsc_value_to_string(JSC_VALUE(g_value_get_object(&params[1])));
      std::string_view view(text ? text : "");
      std::string_view head = view.substr(0, view.find('\n'));
      s.last_piece = head.ends_with(":1");
    }
    static_cast<BridgeMessages*>(data)->seen.push_back(std::move(s));
    return TRUE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
};

// A call too long for one message goes in pieces, and the shell serves the other window's calls
// between them; each long call still arrives whole (a character outside the basic plane is never
// cut in two), answers exactly once, and in order with the window's short calls.
TEST(Bridge, LongCallsGoInPiecesWhileTheOtherWindowIsServed) {
  // Runs in "bubble" and keeps making echo calls until the long page sets 'long-done' in
  // localStorage, which the windows share. This gives the shell another window's calls to serve
  // while the long ones are sent.
  test::set_page("/ping.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  localStorage.removeItem('long-done');
  localStorage.setItem('pinging', '1');
  await s.core.invoke('ready');
  let n = 0;
  while (localStorage.getItem('long-done') !== '1') { await s.core.invoke('echo', { n }); n++; }
  localStorage.removeItem('pinging');
  s.core.invoke('report', { page: 'ping', n });
})();
</script>)HTML");
  // 1536 * 1024 emoji, each a surrogate pair of two UTF-16 units and four bytes in UTF-8, make 6
  // MiB of text. The 'b' prefix shifts every pair by one unit, so any fixed piece boundary splits
  // a pair in one of the two texts.
  test::set_page("/long.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const answers = {};
  window.addEventListener('__cv_bridge_response', (e) => {
    const id = JSON.parse(e.detail).id;
    answers[id] = (answers[id] || 0) + 1;
  });
  const order = [];
  const track = (name, p) => p.then((v) => { order.push(name); return v; }, (e) => { order.push(name); return { error: e }; });
  // Two texts, one character apart: whatever the pieces' bounds, one of them falls inside a pair.
  const text = '\u{1F600}'.repeat(1536 * 1024);
  const calls = [
    track('long1', s.core.invoke('echo', { text })),
    track('small1', s.core.invoke('echo', { n: 1 })),
    track('long2', s.core.invoke('echo', { text: 'b' + text })),
    track('small2', s.core.invoke('echo', { n: 2 })),
  ];
  const [long1, small1, long2, small2] = await Promise.all(calls);
  localStorage.setItem('long-done', '1');
  await new Promise((r) => setTimeout(r, 300));  // room for a second answer to any of them
  s.core.invoke('report', {
    page: 'long', order, answers,
    whole: [long1.args && long1.args.text === text, long2.args && long2.args.text === 'b' + text],
    small: [small1.args && small1.args.n, small2.args && small2.args.n],
  });
})();
</script>)HTML");
  BridgeMessages messages;
  bool ready = false;
  test::on_ready = [&](const cv::Invocation&) { ready = true; };
  test::WindowGuard ping(test::open("bubble", "ping.html"));
  ASSERT_TRUE(test::pump_until([&] { return ready; }));
  test::on_ready = nullptr;
  // Opened only after the ping window is ready, so ping calls are already flowing when the long
  // calls start.
  test::WindowGuard sender(test::open("main", "long.html"));
  Json r = test::wait_report("long", 60000);
  ASSERT_FALSE(r.is_null()) << "the long calls were not answered";
  ASSERT_FALSE(test::wait_report("ping").is_null());
  EXPECT_EQ(r["order"], Json::parse(R"(["long1","small1","long2","small2"])"));
  EXPECT_EQ(r["whole"], Json::parse("[true,true]")) << "a long call's text changed on the way";
  EXPECT_EQ(r["small"], Json::parse("[1,2]"));
  // Every id was answered once, and the next line checks that all four calls got an answer.
  for (const auto& [id, count] : r["answers"].items()) EXPECT_EQ(count, 1) << "call " << id << " answered twice";
  EXPECT_EQ(r["answers"].size(), 4u);

  // The first long call's pieces, and the other window's calls taken between its first and last.
  gpointer long_content = nullptr;
  // Finds the first piece message, its content manager and the piece flagged last, counting the
  // pieces up to it. Then it counts the ordinary bridge messages from other managers that fall
  // between the first and last piece.
  std::size_t first = 0, last = 0, pieces = 0, others_between = 0;
  for (std::size_t i = 0; i < messages.seen.size(); ++i) {
    const auto& m = messages.seen[i];
    if (m.handler != "cv_bridge_piece") continue;
    if (!long_content) {
      long_content = m.content;
      first = i;
    }
    ++pieces;
    if (m.last_piece) {
      last = i;
      break;
    }
  }
  ASSERT_NE(long_content, nullptr) << "the long call went as one message";
  ASSERT_GT(last, first) << "the long call was never finished";
  // At least three pieces, so there is a gap between pieces where other messages can be served.
  EXPECT_GE(pieces, 3u);
  for (std::size_t i = first; i < last; ++i)
    if (messages.seen[i].content != long_content && messages.seen[i].handler == "cv_bridge") ++others_between;
  EXPECT_GT(others_between, 0u) << "the other window was not served while the long call was sent";
}

// A page that goes away while its long call is still being sent leaves none of it in the shell,
// and the next document's calls are answered as usual.
TEST(Bridge, PageGoneWhileItsLongCallIsSentLeavesNothingBehind) {
  // sessionStorage survives the reload, so the first load sends a 96 MiB call (96 << 20 bytes of
  // 'z') and the reloaded one only a short echo, which it reports.
  test::set_page("/cut.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
  const s = window.__CV_SHELL__;
  if (!sessionStorage.getItem('cut')) {
    sessionStorage.setItem('cut', '1');
    s.core.invoke('echo', { text: 'z'.repeat(96 << 20) });
  } else {
    s.core.invoke('echo', { text: 'after' }).then((v) => s.core.invoke('report', { page: 'cut', v }),
                                                  (e) => s.core.invoke('report', { page: 'cut', e }));
  }
</script>)HTML");
  test::pump_for(300);
  // Measured before the window opens, so the growth counts everything the window's calls leave
  // behind.
  std::size_t before = held_memory();
  BridgeMessages messages;
  test::WindowGuard w(test::open("main", "cut.html"));
  auto pieces_seen = [&] {
    std::size_t n = 0;
    for (const auto& m : messages.seen) n += m.handler == "cv_bridge_piece";
    return n;
  };
  // Reloads once 32 pieces have arrived, which is well before a 96 MiB call can be complete.
  ASSERT_TRUE(test::pump_until([&] { return pieces_seen() >= 32; }, 60000));
  ASSERT_TRUE(w->reload().ok());
  Json r = test::wait_report("cut", 60000);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["v"]["args"]["text"], "after") << r.dump();
  test::pump_for(1000);  // pieces the old document had on the way arrive and are refused
  std::size_t pieces = 0;
  bool finished = false;
  for (const auto& m : messages.seen)
    if (m.handler == "cv_bridge_piece") {
      ++pieces;
      finished = finished || m.last_piece;
    }
  // No piece flagged last was seen, so the call really was cut off when the page went away.
  ASSERT_FALSE(finished) << "the long call was sent whole before the page went away";
  ASSERT_GE(pieces, 32u) << "too few pieces were taken to tell what stays behind";
  constexpr double kMiB = 1024.0 * 1024.0;
  double grown = (double(held_memory()) - double(before)) / kMiB;
  // The limit scales with the pieces taken: with 40 pieces, growth has to stay under 20 MiB.
  EXPECT_LT(grown, double(pieces) / 2) << pieces << " MiB were taken; the half-sent call stayed in memory";
}

// A window that goes away while its large request is still being read leaves nothing behind: the
// late decision finds no window, and the other windows' bridges go on working.
TEST(Bridge, WindowClosedWhileItsLargeCallIsReadIsHarmless) {
  // Sends a 16 MiB echo (16 << 20 bytes), a small one queued behind it, then marks its URL with
  // "?sent", which the test polls to close the window right away.
  test::set_page("/leaving.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
  const s = window.__CV_SHELL__;
  s.core.invoke('echo', { text: 'y'.repeat(16 << 20) });
  s.core.invoke('echo', { text: 'queued behind it' });
  // Reaches the shell after the request above: the test closes the window as soon as it sees this.
  history.replaceState(null, '', '?sent');
</script>)HTML");
  // Two rounds, so a window carrying the same label is opened and closed again after the first
  // large read ended without a window.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Held directly, not by a guard, because it is destroyed explicitly below.
    cv::platform::Window leaving = test::open("leaving", "leaving.html");
    ASSERT_TRUE(test::pump_until([&] { return leaving.url().value_or("").ends_with("?sent"); }));
    EXPECT_TRUE(leaving.destroy().ok());
    // A fresh page per round gives a fresh report key: the page reports under its path, so
    // "/staying0.html" reports as "staying0", and an earlier round's report cannot satisfy this
    // wait.
    const std::string staying_page = "staying" + std::to_string(round);
    test::set_page("/" + staying_page + ".html", R"HTML(<!doctype html><meta charset="utf-8"><script>
  window.__CV_SHELL__.core.invoke('echo', { text: 'still here' })
      .then((v) => window.__CV_SHELL__.core.invoke('report', { page: location.pathname.slice(1, -5), v }));
</script>)HTML");
    test::WindowGuard staying(test::open("main", staying_page + ".html"));
    Json r = test::wait_report(staying_page);
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["v"]["args"]["text"], "still here");
    // Lets the large request's reading finish and its result be handled while no window carries
    // its label.
    test::pump_for(1500);  // the large request's reading ends and its decision runs without a window
  }
}

// The top frame never leaves the own origin, whatever the page asks for: each attempt is refused
// and leaves the page running where it was, with its bridge.
TEST(Bridge, TopFrameCannotBeStrandedOnAForeignDocument) {
  // sessionStorage counts the loads. The first load tries five navigations and an anchor click,
  // 400 ms apart, then reports and goes to about:srcdoc. Being sent back makes a second load,
  // which reports as 'stay-back' with loads 2.
  test::set_page("/stay.html", R"HTML(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const s = window.__CV_SHELL__;
  const loads = Number(sessionStorage.getItem('loads') || '0') + 1;
  sessionStorage.setItem('loads', String(loads));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  if (loads === 1) {
    const targets = ['about:blank', 'about:config', 'data:text/html,<p>x</p>', 'file:///etc/hostname',
                     URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' }))];
    for (const t of targets) { location.href = t; await sleep(400); }
    const a = document.createElement('a');
    a.href = 'about:blank';
    document.body.appendChild(a);
    a.click();
    await sleep(400);
    s.core.invoke('report', { page: 'stay', loads, href: location.href });
    // A document that no decision sees as a top-frame load is sent back to the page it left.
    location.href = 'about:srcdoc';
  } else {
    s.core.invoke('report', { page: 'stay-back', loads, href: location.href });
  }
})();
</script></body>)HTML");
  test::WindowGuard w(test::open("main", "stay.html"));
  Json r = test::wait_report("stay", 20000);
  ASSERT_FALSE(r.is_null()) << "a navigation replaced the page";
  // A count of 1 means none of the attempts reloaded or replaced the first document.
  EXPECT_EQ(r["loads"], 1);
  EXPECT_EQ(r["href"], "corvane://localhost/stay.html");
  Json back = test::wait_report("stay-back", 20000);
  ASSERT_FALSE(back.is_null()) << "the window stayed on a foreign document";
  EXPECT_EQ(back["href"], "corvane://localhost/stay.html");
  EXPECT_EQ(w->url().value_or(""), "corvane://localhost/stay.html");
}

// The page writes only when its search is "?write" and reports under 'store' plus its search. The
// second window, under another label, reads the value written by the first.
TEST(Bridge, WindowsShareLocalStorage) {
  test::set_page("/store.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
  if (location.search === '?write') localStorage.setItem('corvane.shared', 'v1');
  window.__CV_SHELL__.core.invoke('report', { page: 'store' + location.search,
                                              value: localStorage.getItem('corvane.shared') });
</script>)HTML");
  test::WindowGuard a(test::open("main", "store.html?write"));
  ASSERT_EQ(test::wait_report("store?write")["value"], "v1");
  test::WindowGuard b(test::open("bubble", "store.html?read"));
  EXPECT_EQ(test::wait_report("store?read")["value"], "v1");
}

}  // namespace
