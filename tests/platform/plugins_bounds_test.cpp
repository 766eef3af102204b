// What a page call may make the plugins do: arguments longer than any path are refused and texts
// are cut to what a person reads, before GTK or the path rules see them. The rules on their own,
// then through real web views, the real page script and the application's real grant.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cv/platform/path_rules.hpp"
#include "cv/platform/text_bounds.hpp"
#include "fixture.hpp"
#include "../time_scale.hpp"

namespace {

using cv::Json;
namespace rules = cv::platform::path_rules;
using cv::platform::kMaxLabelChars;
using cv::platform::kMaxMessageChars;
using cv::platform::shorten_for_reading;

TEST(PluginBounds, TextsAreCutBetweenCharactersWithAnEllipsis) {
  const std::string zhong = "\xE4\xB8\xAD";  // one character, three bytes
  const std::string four = "\xF0\x9F\x98\x80";  // one character, four bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {zhong + zhong + zhong, 3, zhong + zhong + zhong},
      {zhong + zhong + zhong + "x", 3, zhong + zhong + zhong + "\u2026"},
      {"a" + four + zhong, 2, "a" + four + "\u2026"},
      {std::string(1 << 20, 'x'), 4000, std::string(4000, 'x') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_for_reading(c.text, c.max), c.expected) << c.text.substr(0, 20);
}

TEST(PluginBounds, PathArgumentsPastAnyPathAreRefusedBeforeTheRules) {
  auto refused = [](const Json& v, bool list) {
    return list ? rules::check_paths(v, "paths", "join") : rules::check_path(v, "path", "normalize");
  };
  Json at_limit_entries = Json::array();
  for (std::size_t i = 0; i < rules::kMaxJoinEntries; ++i) at_limit_entries.push_back("");
  Json past_limit_entries = at_limit_entries;
  past_limit_entries.push_back("");
  struct Case {
    const char* name;
    Json value;
    bool list;
    std::string error;  // empty: allowed
  } cases[] = {
      {"path at the limit", std::string(4096, 'a'), false, ""},
      {"path past the limit", std::string(4097, 'a'), false,
       "invalid args `path` for command `normalize`: a path of 4097 bytes is longer than any path (at most 4096 bytes)"},
      {"other type passes on", 5, false, ""},
      {"entries at the limit", at_limit_entries, true, ""},
      {"entries past the limit", past_limit_entries, true,
       "invalid args `paths` for command `join`: 4097 entries are more than any path holds (at most 4096)"},
      {"bytes at the limit", Json::array({std::string(4000, 'a'), std::string(96, 'b')}), true, ""},
      {"bytes past the limit", Json::array({std::string(4000, 'a'), std::string(97, 'b')}), true,
       "invalid args `paths` for command `join`: the paths take 4097 bytes together, longer than any path (at most "
       "4096 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.value, c.list).value_or(""), c.error) << c.name;
}

// A page that runs calls in order and reports every outcome under its key; `arg` builds each
// call's arguments in the page, so long texts cost the test nothing to write.
std::string calls_page(const std::string& page, const std::string& calls_js) {
  return R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const long = (n, c = 'a') => c.repeat(n);
  const many = (n, v = 'a') => Array.from({ length: n }, () => v);
  const out = {};
  for (const [key, cmd, args] of )HTML" +
         calls_js + R"HTML() {
    out[key] = await s.core.invoke(cmd, args).then((v) => ({ ok: v }), (e) => ({ err: e }));
  }
  s.core.invoke('report', { page: )HTML" +
         Json(page).dump() + R"HTML(, out });
})();
</script>)HTML";
}

TEST(PluginBounds, PageCallsPastTheBoundsAnswerAnErrorAndOthersAnswerAsBefore) {
  const std::string calls = R"JS([
    ['normLimit', 'plugin:path|normalize', { path: '/' + long(4095) }],
    ['normLong', 'plugin:path|normalize', { path: long(4097) }],
    ['dirLong', 'plugin:path|dirname', { path: long(5000, '/') }],
    ['baseLong', 'plugin:path|basename', { path: long(4097) }],
    ['extLong', 'plugin:path|extname', { path: long(4097) }],
    ['absLong', 'plugin:path|is_absolute', { path: long(4097) }],
    ['joinMany', 'plugin:path|join', { paths: many(4097, '') }],
    ['joinLimit', 'plugin:path|join', { paths: many(2048, 'a') }],
    ['resolveLong', 'plugin:path|resolve', { paths: ['/x', long(4097)] }],
    ['dirJoinLong', 'plugin:path|resolve_directory', { directory: 'home', path: long(4097) }],
    ['openPath', 'plugin:dialog|open', { options: { defaultPath: '/' + long(4096) } }],
    ['openFilters', 'plugin:dialog|open', { options: { filters: many(101, { name: 'n', extensions: ['x'] }) } }],
    ['saveExts', 'plugin:dialog|save', { options: { filters: [{ name: 'n', extensions: many(1001, 'x') }] } }],
    ['badType', 'plugin:path|normalize', { path: 5 }]
  ])JS";
  test::set_page("/bounds.html", calls_page("bounds", calls));
  test::WindowGuard w(test::open("main", "bounds.html"));
  Json r = test::wait_report("bounds");
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  const Json& out = r["out"];

  auto too_long = [](const char* key, const char* cmd, std::size_t bytes) {
    return Json{{"err", std::string("invalid args `") + key + "` for command `" + cmd + "`: a path of " +
                            std::to_string(bytes) + " bytes is longer than any path (at most 4096 bytes)"}};
  };
  const std::pair<const char*, Json> expected[] = {
      {"normLimit", Json{{"ok", "/" + std::string(4095, 'a')}}},
      {"normLong", too_long("path", "normalize", 4097)},
      {"dirLong", too_long("path", "dirname", 5000)},
      {"baseLong", too_long("path", "basename", 4097)},
      {"extLong", too_long("path", "extname", 4097)},
      {"absLong", too_long("path", "is_absolute", 4097)},
      {"joinMany",
       Json{{"err", "invalid args `paths` for command `join`: 4097 entries are more than any path holds (at most 4096)"}}},
      {"joinLimit", Json{{"ok", [] {
                            std::string p = "a";
                            for (int i = 1; i < 2048; ++i) p += "/a";
                            return p;
                          }()}}},
      {"resolveLong",
       Json{{"err", "invalid args `paths` for command `resolve`: the paths take 4099 bytes together, longer than any "
                    "path (at most 4096 bytes)"}}},
      {"dirJoinLong", too_long("path", "resolve_directory", 4097)},
      {"openPath", too_long("defaultPath", "open", 4097)},
      {"openFilters",
       Json{{"err", "invalid args `options` for command `open`: 101 filters with 101 extensions are more than a file "
                    "chooser offers (at most 100 filters, 1000 extensions)"}}},
      {"saveExts",
       Json{{"err", "invalid args `options` for command `save`: 1 filters with 1001 extensions are more than a file "
                    "chooser offers (at most 100 filters, 1000 extensions)"}}},
      {"badType",
       Json{{"err", "invalid args `path` for command `normalize`: invalid type: integer `5`, expected a string"}}},
  };
  for (const auto& [key, answer] : expected) EXPECT_EQ(out[key], answer) << key;
}

// The dialog of the given kind that is on screen now, if any.
GtkWidget* shown_dialog(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

TEST(PluginBounds, MessageBoxShowsTheTextCutToWhatAPersonReads) {
  // Three-byte characters and a text far past the bound: the box holds its first characters.
  test::set_page("/long-message.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const answer = s.dialog.message('中'.repeat(300000), { title: 'T'.repeat(100000), okLabel: '好'.repeat(100000) })
    .then((v) => ({ ok: v }), (e) => ({ err: e }));
  const echo = await s.core.invoke('echo', { during: 'message' });
  await s.core.invoke('report', { page: 'long-message-up', echo });
  s.core.invoke('report', { page: 'long-message', answer: await answer });
})();
</script>)HTML");
  test::WindowGuard w(test::open("main", "long-message.html"));
  Json up = test::wait_report("long-message-up");
  EXPECT_EQ(up["echo"]["args"]["during"], "message") << up;
  // The box is shown by the main loop once the call is decided; on a loaded machine that may come
  // after the echo's answer.
  GtkWidget* dialog = nullptr;
  test::pump_until([&] { return (dialog = shown_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; });
  ASSERT_NE(dialog, nullptr);

  std::string zhong = "\xE4\xB8\xAD";
  std::string expected_text;
  for (std::size_t i = 0; i < kMaxMessageChars; ++i) expected_text += zhong;
  g_autofree char* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_EQ(std::string(text ? text : ""), expected_text + "\u2026");
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), std::string(kMaxLabelChars, 'T') + "\u2026");
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_NE(ok, nullptr);
  std::string expected_label;
  for (std::size_t i = 0; i < kMaxLabelChars; ++i) expected_label += "\xE5\xA5\xBD";
  EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(ok))), expected_label + "\u2026");

  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_EQ(test::wait_report("long-message")["answer"], Json::parse(R"({"ok":true})"));
}

// An event a page sends is refused once its envelope, written out, passes the bound; up to it the
// listeners get it whole. The bound counts what is written, escapes included, and holds whether or
// not a page listens.
// This process's (the window layer's) peak resident memory counts again from now.
void reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

std::size_t status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::size_t kib = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::strtoull(line + n + 1, nullptr, 10);
  std::fclose(f);
  return kib;
}

// The keys of the calls a page has noted as answered under `page`, in order: a page that never
// reports names the call it waited for.
std::string answered(const char* page) {
  std::string keys;
  for (const Json& report : test::reports())
    if (report.value("page", "") == page) keys += " " + report.value("key", "");
  return keys;
}

// A call its command can only refuse (past its bound, or not granted at all) is refused while
// its pieces arrive: the shell never holds the rest, let alone joins or reads it. Each argument is 200 MiB; joined, one alone would raise
// this process's peak by that much.
TEST(PluginBounds, CallsThatCanOnlyBeRefusedAreRefusedWhileTheyArrive) {
  test::set_page("/refused-early.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const huge = 'e'.repeat(200 << 20);
  const calls = [
    ['emit', 'plugin:event|emit', { event: 'cv://big', payload: huge }],
    ['emitTo', 'plugin:event|emit_to', { target: 'main', event: 'cv://big', payload: huge }],
    ['bounded', 'bounded', { text: huge }],
    ['notGranted', 'plugin:nobody|thing', { text: huge }],
    ['boundedWithin', 'bounded', { text: huge.slice(0, 6 << 20) }],
    ['small', 'plugin:event|emit', { event: 'cv://big', payload: 'last' }],
  ];
  await s.core.invoke('report', { page: 'refused-early-start' });
  const out = {};
  for (const [key, cmd, args] of calls) {
    out[key] = await s.core.invoke(cmd, args).then((v) => ({ ok: v }), (e) => ({ err: e }));
    await s.core.invoke('report', { page: 'refused-early-answered', key });
  }
  s.core.invoke('report', { page: 'refused-early', out });
})();
</script>)HTML");
  test::WindowGuard w(test::open("main", "refused-early.html"));
  ASSERT_FALSE(test::wait_report("refused-early-start", 60000).is_null()) << "the page never started";
  reset_peak();
  const std::size_t base = status_kib("VmRSS");
  Json r = test::wait_report("refused-early", 120000);
  ASSERT_FALSE(r.is_null()) << "the page never reported; calls answered:" << answered("refused-early-answered");
  const std::size_t peak_mib = (status_kib("VmHWM") - std::min(base, status_kib("VmHWM"))) / 1024;
  auto too_large = [](const char* cmd) {
    return Json{{"err", std::string("invalid args `payload` for command `") + cmd +
                            "`: the event takes more than 4194304 bytes written out, more than any event carries"}};
  };
  EXPECT_EQ(r["out"]["emit"], too_large("emit"));
  EXPECT_EQ(r["out"]["emitTo"], too_large("emit_to"));
  EXPECT_EQ(r["out"]["bounded"], (Json{{"err", "past the bound"}}));
  EXPECT_EQ(r["out"]["notGranted"], (Json{{"err", "Command plugin:nobody|thing not allowed by ACL"}}));
  EXPECT_EQ(r["out"]["boundedWithin"], (Json{{"ok", 6 << 20}}));
  EXPECT_EQ(r["out"]["small"], (Json{{"ok", nullptr}}));
  // The calls within their bound are joined and read (6 MiB, a few times over); a refused one
  // keeps no more than its bound. Joined whole, the 200 MiB calls would take at least 200 MiB.
#ifndef CV_SANITIZE
  EXPECT_LT(peak_mib, 100u) << "a call that could only be refused was carried whole";
#else
  // AddressSanitizer's quarantine keeps freed pieces for a while: the peak says nothing there.
  (void)peak_mib;
#endif
}

TEST(PluginBounds, PageEventsPastTheBoundAnswerAnErrorAndOthersArrive) {
  // Eight calls carry some 30 MiB through the bridge, which on a busy machine takes tens of
  // seconds; the page notes each answer, so a miss names the call it waited for.
  test::set_page("/big-events.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const s = window.__CV_SHELL__;
  const heard = [];
  await s.event.listen('cv://big', (e) => heard.push(e.payload.length));
  // {"event":"cv://big","payload":"..."} adds 33 bytes to the payload's text; {"event":"...","payload":null}
  // adds 27 to the name's.
  const at = (4 << 20) - 33;
  const calls = [
    ['atBound', 'plugin:event|emit', { event: 'cv://big', payload: 'e'.repeat(at) }],
    ['pastBound', 'plugin:event|emit', { event: 'cv://big', payload: 'e'.repeat(at + 1) }],
    ['escapedPast', 'plugin:event|emit', { event: 'cv://big', payload: '"'.repeat(at / 2 + 1) }],
    ['toPast', 'plugin:event|emit_to', { target: 'main', event: 'cv://big', payload: 'e'.repeat(at + 1) }],
    ['nobodyPast', 'plugin:event|emit', { event: 'cv://nobody', payload: 'e'.repeat(at + 1) }],
    ['nameAtBound', 'plugin:event|emit_to', { target: 'nobody', event: 'n'.repeat((4 << 20) - 27) }],
    ['namePast', 'plugin:event|emit_to', { target: 'nobody', event: 'n'.repeat((4 << 20) - 26) }],
    ['small', 'plugin:event|emit', { event: 'cv://big', payload: 'last' }],
  ];
  const out = {};
  for (const [key, cmd, args] of calls) {
    out[key] = await s.core.invoke(cmd, args).then((v) => ({ ok: v }), (e) => ({ err: e }));
    await s.core.invoke('report', { page: 'big-events-answered', key });
  }
  // The events sent before 'small' may still be on their way to this page.
  const until = Date.now() + 30000 * window.__cvTimeScale;
  while (heard.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  s.core.invoke('report', { page: 'big-events', out, heard });
})();
</script>)HTML");
  test::WindowGuard w(test::open("main", "big-events.html",
                                 "window.__cvTimeScale = " + std::to_string(test_time::scale()) + ";"));
  Json r = test::wait_report("big-events", 180000);
  if (r.is_null()) FAIL() << "the page never reported; calls answered:" << answered("big-events-answered");
  auto too_large = [](const char* cmd) {
    return Json{{"err", std::string("invalid args `payload` for command `") + cmd +
                            "`: the event takes more than 4194304 bytes written out, more than any event carries"}};
  };
  const std::pair<const char*, Json> expected[] = {
      {"atBound", Json{{"ok", nullptr}}},   {"pastBound", too_large("emit")},   {"escapedPast", too_large("emit")},
      {"toPast", too_large("emit_to")},     {"nobodyPast", too_large("emit")},  {"nameAtBound", Json{{"ok", nullptr}}},
      {"namePast", too_large("emit_to")},   {"small", Json{{"ok", nullptr}}},
  };
  for (const auto& [key, answer] : expected) EXPECT_EQ(r["out"][key], answer) << key;
  EXPECT_EQ(r["heard"], Json::array({(4 << 20) - 33, 4})) << "the events within the bound did not arrive whole";
}

}  // namespace
