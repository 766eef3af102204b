// The script values the bridge hands pages are released: JavaScriptCore keeps every value of a
// live page reachable, so a value the shell forgot to release shows in no leak report, only in the
// bridge's own count of the values it made that are still alive.
#include <gtest/gtest.h>

#include "cv/platform/bridge_values.hpp"
#include "fixture.hpp"

namespace {

using cv::Json;
using cv::platform::bridge_values_alive;

// Answers of every kind: decided and async ones, errors, one the shell cannot read, a long call's
// pieces and its answer; and events from native code and from a page.
TEST(BridgeValues, AnswersAndEventsLeaveNoScriptValueAlive) {
  test::set_page("/values.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const heard = [];
  let heardAll;
  const allHeard = new Promise((r) => { heardAll = r; });
  await s.event.listen('cv://values', (e) => { heard.push(e.payload); if (heard.length === 2) heardAll(); });
  const out = {};
  out.echo = await settle(s.core.invoke('echo', { n: 1 }));
  out.async = await settle(s.core.invoke('echo_async', { text: 't' }));
  out.fails = await settle(s.core.invoke('fails'));
  out.unknown = await settle(s.core.invoke('nosuch'));
  const long = await settle(s.core.invoke('echo', { text: 'v'.repeat(5 << 19) }));
  out.long = long.ok ? long.ok.args.text.length : long;
  out.unreadable = await new Promise((resolve) => {
    const seen = (e) => {
      const m = JSON.parse(e.detail);
      if (m.id !== 424242) return;
      window.removeEventListener('__cv_bridge_response', seen);
      resolve(m.ok);
    };
    window.addEventListener('__cv_bridge_response', seen);
    window.dispatchEvent(new CustomEvent('__cv_bridge_request', { detail: '{"id":424242,"cmd":' }));
  });
  out.emitted = await settle(s.core.invoke('plugin:event|emit', { event: 'cv://values', payload: 'page' }));
  await s.core.invoke('ready');
  await allHeard;
  s.core.invoke('report', { page: 'values', out, heard });
})();
</script>)HTML");
  bool ready = false;
  test::on_ready = [&](const cv::Invocation&) { ready = true; };
  test::WindowGuard w(test::open("main", "values.html"));
  ASSERT_TRUE(test::pump_until([&] { return ready; }));
  test::on_ready = nullptr;
  EXPECT_TRUE(cv::platform::emit_to("main", "cv://values", "native"));
  Json r = test::wait_report("values", 60000);
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  EXPECT_EQ(r["out"], Json::parse(R"({"echo":{"ok":{"args":{"n":1},"window":"main"}},"async":{"ok":{"text":"t"}},
    "fails":{"err":"磁盘已满：\"x\""},"unknown":{"err":"Command nosuch not found"},"long":2621440,
    "unreadable":false,"emitted":{"ok":null}})"));
  EXPECT_EQ(r["heard"], Json::parse(R"(["page","native"])"));

  // The report's own answer is on its way; after it nothing of the page's calls is held.
  test::pump_until([] { return bridge_values_alive() == 0; });
  EXPECT_EQ(bridge_values_alive(), 0u) << "script values the bridge made for this page are still alive";
  ASSERT_TRUE(w->destroy().ok());
  test::pump_for(300);
  EXPECT_EQ(bridge_values_alive(), 0u) << "script values outlived their page";
}

}  // namespace
