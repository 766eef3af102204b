// The page bridge end to end: real web views, the real scripts, a fake asset table.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "loopback_server.hpp"

namespace {

using cv::Json;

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

TEST(Bridge, AnswersOwnCommandsAndRefusesWithExactTexts) {
  test::set_page("/index.html", kBridgePage);
  test::WindowGuard w(test::open("main", "index.html", "window.__TEST_INIT__ = \"from init\";"));
  Json r = test::wait_report("bridge");
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  const Json& out = r["out"];
  EXPECT_EQ(r["window"], "main");
  EXPECT_EQ(out["init"], "from init");
  EXPECT_EQ(out["pageWorldHandler"], "undefined") << "the native handler must not be visible to the page world";

  Json echoed = out["echo"]["ok"];
  EXPECT_EQ(echoed["window"], "main");
  EXPECT_EQ(echoed["args"]["text"], std::string("a\"b\\c\u2028") + std::string(1, '\0'));
  EXPECT_EQ(echoed["args"]["n"], 5);
  EXPECT_EQ(echoed["args"]["list"], Json::parse("[true,null]"));
  EXPECT_EQ(out["echoAsync"]["ok"]["text"], "澜岑");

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
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.key);
    EXPECT_EQ(out[refusal.key]["err"], refusal.text);
    EXPECT_EQ(out[refusal.key]["type"], "string") << "errors reach the page as plain strings";
  }
  EXPECT_EQ(out["missingArg"]["err"], "invalid args `text` for command `echo_async`: command echo_async missing required key text");
  EXPECT_EQ(out["badListen"]["err"].get<std::string>().rfind("invalid args `event` for command `listen`: ", 0), 0u)
      << out["badListen"];
  EXPECT_EQ(out["version"]["ok"], "9.8.7");
  EXPECT_EQ(out["wrappers"], Json::parse(R"(["object","object","object","object"])"));
}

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
  EXPECT_FALSE(cv::platform::emit_to("nobody", "cv://ping", Json{{"n", 0}}));
  cv::platform::emit_all("cv://gone", nullptr);
  EXPECT_TRUE(cv::platform::emit_to("main", "cv://ping", Json{{"text", "\"</script>\u2028"}, {"n", 1}}));
  cv::platform::emit_all("cv://other", Json{{"n", 2}});
  cv::platform::emit_all("cv://ping", nullptr);
  cv::platform::emit_all("cv://ping", Json{{"last", true}});
  Json r = test::wait_report("events");
  test::on_ready = nullptr;
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["got"], Json::parse(R"([
    {"event":"cv://ping","payload":{"text":"\"</script>\u2028","n":1}},
    {"event":"cv://ping","payload":null},
    {"event":"cv://ping","payload":{"last":true}}])"));
}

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
  auto page = [&](const char* kind) { return "<!doctype html><script>const KIND='" + std::string(kind) + "';" + probe + "</script>"; };
  test::set_page("/frame.html", page("same"));
  web.set("/probe.html", page("foreign"));
  web.set("/data.json", R"({"hello":"loopback"})");
  web.set("/elsewhere.html", "<!doctype html><p>foreign top page</p>");
  std::string srcdoc;
  for (char c : page("sandboxed")) srcdoc += c == '"' ? std::string("&quot;") : std::string(1, c);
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
  test::WindowGuard w(test::open("main", "frames.html", "window.__TEST_INIT__ = 1;"));
  Json r = test::wait_report("frames");
  ASSERT_FALSE(r.is_null());
  ASSERT_EQ(r["seen"].size(), 3u);
  for (const Json& frame : r["seen"]) {
    SCOPED_TRACE(frame.dump());
    EXPECT_EQ(frame["shell"], "undefined");
    EXPECT_EQ(frame["init"], "undefined");
    EXPECT_EQ(frame["relay"], "undefined");
    EXPECT_EQ(frame["handler"], "undefined");
  }
  EXPECT_EQ(r["data"], Json::parse(R"({"hello":"loopback"})"));
  EXPECT_EQ(r["href"], "corvane://localhost/frames.html");
  EXPECT_EQ(w->url().value_or(""), "corvane://localhost/frames.html");
  test::pump_for(300);
  for (const Json& report : test::reports())
    EXPECT_NE(report.value("page", "").rfind("leak-", 0), 0u) << "a frame reached the bridge: " << report;
}

TEST(Bridge, AnswerAfterTheCallerReloadedIsHarmless) {
  test::set_page("/reload.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
  const s = window.__CV_SHELL__;
  if (location.search !== '?again') {
    s.core.invoke('slow');
    location.replace('/reload.html?again');
  } else {
    s.core.invoke('echo').then(() => s.core.invoke('report', { page: 'reloaded' }));
  }
</script>)HTML");
  int before = test::slow_finished.load();
  test::WindowGuard w(test::open("main", "reload.html"));
  ASSERT_FALSE(test::wait_report("reloaded").is_null());
  ASSERT_TRUE(test::pump_until([&] { return test::slow_finished.load() > before; }));
  test::pump_for(300);  // the late answer is delivered to the gone page
  EXPECT_TRUE(w->url().ok());
}

// A page may skip core.invoke and dispatch the relay's request itself: whatever it sends, the
// shell stays up and every request carrying a numeric id gets exactly one answer.
TEST(Bridge, HostileRequestsAreAnsweredOnceAndNeverCrash) {
  test::set_page("/hostile.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const answers = {};
  window.addEventListener('__cv_bridge_response', (e) => {
    const m = JSON.parse(e.detail);
    if (m.id < 1000) return;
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
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const surrogate = await settle(s.core.invoke('echo', { text: '\ud800x' }));
  const name = await settle(s.core.invoke('\udfff'));
  await new Promise((r) => setTimeout(r, 1500));
  const after = await settle(s.core.invoke('echo', { text: 'still here' }));
  s.core.invoke('report', { page: 'hostile', answers, surrogate, name, after });
})();
</script>)HTML");
  test::WindowGuard w(test::open("main", "hostile.html"));
  Json r = test::wait_report("hostile", 30000);
  ASSERT_FALSE(r.is_null()) << "the page never reported: " << Json(test::reports()).dump().substr(0, 2000);
  const Json& answers = r["answers"];
  const std::string unreadable = "malformed call: the message must be a JSON object of at most 512 levels";
  struct Case {
    const char* id;
    std::string error;  // "" when the call runs
  } cases[] = {
      {"1001", unreadable}, {"1002", unreadable}, {"1003", ""}, {"1004", unreadable},
      {"1005", "Command ec\uFFFDho not found"}, {"1006", unreadable}, {"1007", ""}, {"1008", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(answers.contains(c.id)) << answers.dump().substr(0, 400);
    ASSERT_EQ(answers[c.id].size(), 1u) << "one answer per request";
    if (c.error.empty())
      EXPECT_TRUE(answers[c.id][0].contains("ok")) << answers[c.id];
    else
      EXPECT_EQ(answers[c.id][0]["err"], c.error);
  }
  EXPECT_EQ(answers["1003"][0]["ok"]["args"]["text"], "\uFFFD");
  EXPECT_EQ(r["surrogate"]["ok"]["args"]["text"], "\uFFFDx");
  EXPECT_EQ(r["name"]["err"], "Command \uFFFD not found");
  EXPECT_EQ(r["after"]["ok"]["args"]["text"], "still here");
}

// The top frame never leaves the own origin, whatever the page asks for: each attempt is refused
// and leaves the page running where it was, with its bridge.
TEST(Bridge, TopFrameCannotBeStrandedOnAForeignDocument) {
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
  EXPECT_EQ(r["loads"], 1);
  EXPECT_EQ(r["href"], "corvane://localhost/stay.html");
  Json back = test::wait_report("stay-back", 20000);
  ASSERT_FALSE(back.is_null()) << "the window stayed on a foreign document";
  EXPECT_EQ(back["href"], "corvane://localhost/stay.html");
  EXPECT_EQ(w->url().value_or(""), "corvane://localhost/stay.html");
}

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
