/*
 * Tests the update commands (check, download, install, clear and their registration with a
 * dispatcher) against a local feed that serves a manifest and a signed package over HTTPS or plain
 * HTTP. One feed, key pair, package and signature are made per suite, and SSL_CERT_FILE points at
 * the feed's CA for the whole suite. Each test gets a fresh temporary HOME and state folder, a
 * manifest for 2.0.0 keyed to this machine's arch, and hooks that record emitted events and
 * restart requests instead of acting on them. Tests steer the feed with named per-path faults,
 * then check the reply, the recorded events, the feed's request log, the cache folder and the log
 * file. A shared PendingUpdate carries state between calls within one test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include "cv/core/shell.hpp"
#include "cv/update/commands.hpp"
#include "cv/update/marker.hpp"
#include "support.hpp"

namespace {
using namespace cvtest;
using cv::Json;
using Clock = std::chrono::steady_clock;

// Used both as the URL path the feed serves and as the key of its fault map; substr(1) drops the
// leading slash to join it under feed->root.
const std::string kManifestPath = "/downloads/corvane/desktop/latest.json";

// One call of hooks.emit. Downloads run on other threads and emit from there, so the list is only
// touched under events_mutex.
struct Event {
  std::string name;
  Json payload;
  Clock::time_point at;
};

// Per-test state lives in members, while the feed, keys and package are static and shared by every
// test of the suite.
class UpdateCommands : public ::testing::Test {
 protected:
  // The raw pointers are made once here and deleted in reverse order in TearDownTestSuite.
  static void SetUpTestSuite() {
    // Tests using the "stall" fault set stall_timeout_ms to 1500 or 3000 ms, well under this, so
    // the client's own guard ends the transfer first.
    feed = new Feed(/*stall_seconds=*/20);
    keys = new KeyPair(feed->dir / "keys");
    package = package_bytes(2 * 1024 * 1024 + 5);
    feed->put("/pkg/app-2.0.0", package);
    // The signature covers the file exactly as the feed serves it at /pkg/app-2.0.0.
    signature = keys->sign(feed->root / "pkg/app-2.0.0");
    // Lets TLS verification accept the feed's certificate for every test in the suite.
    ca_env = new EnvVar("SSL_CERT_FILE", feed->ca);
    // Forms the platform keys "linux-<arch>" and "linux-<arch>-appimage" the manifest is looked up
    // by.
    arch = cv::updater::machine_arch();
  }
  // ca_env goes first so the environment is restored before the objects it refers to are gone.
  static void TearDownTestSuite() {
    delete ca_env;
    delete keys;
    delete feed;
  }
  // The environment guards sit in optionals so a test, or UpdateInstall::SetUp, can emplace a new
  // value that replaces the one set here.
  void SetUp() override {
    state_env.emplace("CORVANE_STATE_DIR", (home / "state").string());
    home_env.emplace("HOME", home.path.string());
    // APPIMAGE unset, so by default the check looks only for the plain linux-<arch> entry.
    appimage_env.emplace("APPIMAGE", std::nullopt);
    // The feed is shared by the suite, so its request log and faults from the previous test are
    // cleared.
    feed->clear_log();
    feed->faults({});
    // Tests overwrite the manifest, so each one starts again from 2.0.0 for this arch.
    publish("2.0.0", {"linux-" + arch});
    // Mirrors the updater configuration: one endpoint and the public key the package signature is
    // checked with.
    hooks.updater_entry = Json{{"endpoints", {feed->url(kManifestPath)}}, {"pubkey", keys->pubkey_b64}};
    // May run on a download's worker thread; the lock pairs with the one in event_texts.
    hooks.emit = [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(events_mutex);
      events.push_back({std::string(name), payload, Clock::now()});
    };
    // Records the path it was asked to restart into, so install tests can compare it without the
    // process being replaced.
    hooks.restart = [this](const fs::path& exe) { restarted = exe; };
  }

  // Every platform key points at the same package and signature whatever the version, so the
  // version only steers the comparison with the running one.
  void publish(const std::string& version, const std::vector<std::string>& platforms,
               std::optional<std::string> notes = std::nullopt) {
    Json m = Json::object();
    m["version"] = version;
    // Without notes the key is left out, and the check then answers "notes":"".
    if (notes) m["notes"] = *notes;
    m["pub_date"] = "2026-12-01T00:00:00Z";
    Json p = Json::object();
    for (auto& key : platforms) p[key] = {{"url", feed->url("/pkg/app-2.0.0")}, {"signature", signature}};
    m["platforms"] = p;
    feed->put(kManifestPath, m.dump());
  }
  // Copies under the lock and renders each event as "name payload-json", the same form progress()
  // builds.
  std::vector<std::string> event_texts() {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }
  // Expected text of one update-progress event for 2.0.0; it must match the payload dump byte for
  // byte, key order included. For example progress("failed", 0, std::nullopt) gives downloaded 0
  // and total null.
  static std::string progress(const std::string& phase, std::uint64_t d, std::optional<std::uint64_t> t) {
    return std::string("cv://update-progress ") + "{\"version\":\"2.0.0\",\"phase\":\"" + phase +
           "\",\"downloaded\":" + std::to_string(d) + ",\"total\":" + (t ? std::to_string(*t) : "null") + "}";
  }
  // The bool of each path comparison adds 0 or 1, so this counts only package requests and ignores
  // manifest ones.
  size_t package_requests() {
    size_t n = 0;
    for (auto& r : feed->requests()) n += r["path"] == "/pkg/app-2.0.0";
    return n;
  }
  std::string log_text() { return slurp(home / "state" / "logs" / "desktop.log"); }
  // Holds the download's <version>.part and <version>.ready files, e.g. 2.0.0.part.
  fs::path cache() { return home / "state" / "update"; }

  // static inline so the suite-wide objects need no definition outside the class.
  static inline Feed* feed;
  static inline KeyPair* keys;
  static inline EnvVar* ca_env;
  static inline std::string package, signature, arch;
  // A new temporary folder each test; HOME and the state folder both live under it.
  TempDir home;
  std::optional<EnvVar> state_env, home_env, appimage_env;
  cv::UpdateHooks hooks;
  // Shared by every command call in one test, which is how a held package, a running download or a
  // cleared generation carries from one call to the next.
  cv::PendingUpdate pending;
  std::mutex events_mutex;
  std::vector<Event> events;
  // Set only by the restart hook; empty means no restart was asked for.
  std::optional<fs::path> restarted;
};

// The running version is 0.3.23: the same version and anything older answer null, and so does a
// pre-release of it (0.3.23-beta.1 ranks below 0.3.23), while 0.3.24-rc.1 is newer and offered.
TEST_F(UpdateCommands, CheckForUpdateAnswers) {
  // ok and answer are checked together: answer holds the reply's JSON when ok, else the exact
  // error text.
  struct Case {
    const char* name;
    std::string version;
    std::vector<std::string> platforms;
    std::optional<std::string> notes;
    bool appimage;
    bool ok;
    std::string answer;  // JSON of the reply, or the error text
    std::string log;     // a line that must be logged, if any
    std::string raw = "";  // the manifest's text as served, instead of one built from the fields
  } cases[] = {
      {"newer with notes", "2.0.0", {"linux-" + arch}, "fixes", false, true,
       R"({"version":"2.0.0","notes":"fixes"})", ""},
      {"newer without notes", "2.0.0", {"linux-" + arch}, std::nullopt, false, true,
       R"({"version":"2.0.0","notes":""})", ""},
      {"same version", "0.3.23", {"linux-" + arch}, std::nullopt, false, true, "null", ""},
      {"older", "0.3.9", {"linux-" + arch}, std::nullopt, false, true, "null", ""},
      {"pre-release of the running version", "0.3.23-beta.1", {"linux-" + arch}, std::nullopt, false, true, "null", ""},
      {"pre-release of a newer one", "0.3.24-rc.1", {"linux-" + arch}, std::nullopt, false, true,
       R"({"version":"0.3.24-rc.1","notes":""})", ""},
      {"no entry for this platform", "2.0.0", {"linux-riscv64"}, std::nullopt, false, true, "null",
       "updater: 清单没有平台条目 linux-" + arch + " —— 视为当前平台暂无更新"},
      {"appimage without both keys", "2.0.0", {"windows-x86_64"}, std::nullopt, true, true, "null",
       "updater: 清单没有平台条目 linux-" + arch + "-appimage, linux-" + arch + " —— 视为当前平台暂无更新"},
      {"appimage falls back to the plain key", "2.0.0", {"linux-" + arch}, std::nullopt, true, true,
       R"({"version":"2.0.0","notes":""})", ""},
      {"version that forms a path", "../../2.0.0", {"linux-" + arch}, std::nullopt, false, false,
       R"(更新清单版本号无效："../../2.0.0")", ""},
      {"version with a leading v", "v2.0.0", {"linux-" + arch}, std::nullopt, false, false,
       R"(更新清单版本号无效："v2.0.0")", ""},
      // A key the manifest's reader never looks at, in an otherwise valid newer manifest: only the
      // depth limit refuses it.
      {"a value nested 100,000 arrays deep", "", {}, std::nullopt, false, false, "更新清单格式无效：不是 JSON 对象", "",
       R"({"version":"2.0.0","platforms":{"linux-)" + arch + R"(":{"url":"https://x/p","signature":"s"}},"extra":)" +
           std::string(100'000, '[') + std::string(100'000, ']') + "}"},
  };
  // Each case replaces the manifest; a non-empty raw text is served as it stands, bypassing
  // publish.
  for (const auto& c : cases) {
    if (c.raw.empty()) {
      publish(c.version, c.platforms, c.notes);
    } else {
      feed->put(kManifestPath, c.raw);
    }
    // Scoped to one case, so APPIMAGE is set only while that case runs. Set, the check looks for
    // the -appimage key first and falls back to the plain key; the path itself need not exist.
    EnvVar app("APPIMAGE", c.appimage ? std::optional<std::string>("/nonexistent.AppImage") : std::nullopt);
    auto reply = cv::check_for_update(hooks);
    // ASSERT stops at the first case whose success flag is wrong, since comparing its answer would
    // only add noise.
    ASSERT_EQ(reply.ok, c.ok) << c.name << ": " << reply.error;
    EXPECT_EQ(c.ok ? reply.value.dump() : reply.error, c.answer) << c.name;
    if (!c.log.empty()) {
      // The log is never cleared between cases, so a line is only searched for, not matched to
      // this case alone.
      EXPECT_NE(log_text().find(c.log), std::string::npos) << c.name;
    }
  }
  // Checking emits no progress events at all, whatever its answer.
  EXPECT_TRUE(event_texts().empty());
}

// Each step sets up the next failure on the same fixture; the entry is restored before the HTTP
// failures are tried.
TEST_F(UpdateCommands, CheckFailures) {
  // A null entry has no endpoints, so the check fails before any request.
  hooks.updater_entry = nullptr;
  auto reply = cv::check_for_update(hooks);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "更新配置缺少更新地址（plugins.updater.endpoints）");

  hooks.updater_entry = Json{{"endpoints", {feed->url(kManifestPath)}}, {"pubkey", keys->pubkey_b64}};
  // The fault list holds one entry per request to that path; one "503" answers a single request
  // with that status.
  feed->faults({{kManifestPath, {"503"}}});
  reply = cv::check_for_update(hooks);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "检查更新失败：HTTP 503 Service Unavailable");

  // A compressed manifest cut short is named so, not read as a manifest that is no JSON object.
  publish("2.0.0", {"linux-" + arch});
  // The feed serves the manifest gzip-compressed but cut off before its end.
  feed->faults({{kManifestPath, {"gzip_cut"}}});
  reply = cv::check_for_update(hooks);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "检查更新失败：更新清单的 gzip 压缩数据在结尾前中断");
}

// The cap is kManifestCap bytes of decoded body; exactly the cap passes, one byte more fails,
// however the body is framed or coded.
TEST_F(UpdateCommands, ManifestBodyIsCappedAtOneMebibyte) {
  // A valid manifest padded with white space (still valid JSON) to the size under test.
  publish("2.0.0", {"linux-" + arch});
  // The served bytes of the manifest, read back from the feed's folder, so padding is added to
  // exactly what publish wrote.
  const std::string manifest = slurp(feed->root / kManifestPath.substr(1));
  // Pads with spaces, still valid JSON, up to size; size must be at least the manifest's length.
  auto padded = [&](size_t size) { return manifest + std::string(size - manifest.size(), ' '); };
  const struct {
    const char* name;
    size_t size;
    const char* fault;  // how the feed frames the body
    bool ok;
  } cases[] = {
      {"exactly the cap, with its length", cv::updater::kManifestCap, nullptr, true},
      {"exactly the cap, chunked", cv::updater::kManifestCap, "chunked", true},
      {"one byte more, with its length", cv::updater::kManifestCap + 1, nullptr, false},
      {"one byte more, chunked", cv::updater::kManifestCap + 1, "chunked", false},
      {"far more, chunked", 8 * cv::updater::kManifestCap, "chunked", false},
      // The cap counts decoded bytes.
      {"exactly the cap, gzip", cv::updater::kManifestCap, "gzip", true},
      {"exactly the cap, deflate", cv::updater::kManifestCap, "deflate", true},
      {"one byte more, gzip", cv::updater::kManifestCap + 1, "gzip", false},
      {"gzip without end", 0, "gzip_bomb", false},
  };
  for (const auto& c : cases) {
    // The gzip_bomb case has size 0 and keeps the body put by the case before it.
    if (c.size) feed->put(kManifestPath, padded(c.size));
    // An empty map clears the previous case's fault, so the body is served plainly with its
    // length.
    feed->faults(c.fault ? std::map<std::string, std::vector<std::string>>{{kManifestPath, {c.fault}}}
                         : std::map<std::string, std::vector<std::string>>{});
    auto reply = cv::check_for_update(hooks);
    EXPECT_EQ(reply.ok, c.ok) << c.name << ": " << reply.error;
    // A wrong success flag already failed; comparing value or error as well would only repeat it.
    if (reply.ok != c.ok) continue;
    if (c.ok) {
      EXPECT_EQ(reply.value.dump(), R"({"version":"2.0.0","notes":""})") << c.name;
    } else {
      EXPECT_EQ(reply.error, "检查更新失败：更新清单超过 1 MiB") << c.name;
    }
  }
}

// The manifest is read as HTTP reads a body: the codings of all Content-Encoding lines, in the
// order of the lines and their commas, undone last first; gzip members one after the other as one
// text; deflate with and without zlib's wrapper; a chunked body's trailers change nothing; a
// transfer coding other than chunked, or a coding not offered, is refused by name, never read.
TEST_F(UpdateCommands, ManifestIsDecodedAsHttpDecodesIt) {
  publish("2.0.0", {"linux-" + arch});
  const std::string m = slurp(feed->root / kManifestPath.substr(1));
  // Two halves let two separately compressed gzip members be sent back to back as one body.
  const std::string half1 = m.substr(0, m.size() / 2), half2 = m.substr(m.size() / 2);
  // Builds a whole raw HTTP response with the body's length; the feed sends it byte for byte.
  auto with_length = [](const std::string& headers, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The same but chunk-framed, with an optional trailer section after the last chunk.
  auto in_chunks = [](const std::string& headers, const std::string& body, const std::string& trailer = "") {
    return "HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, trailer);
  };
  // The second argument is zlib's window-bits convention: 31 makes a gzip stream, 15 a
  // zlib-wrapped deflate stream, -15 raw deflate.
  const std::string gz = zcode(m, 31);
  // Decoded bytes count against the cap at every coding, not only in the text: gzip members that
  // hold nothing add no text, but undoing the outer coding makes them.
  std::string empty_members;
  // An empty gzip member decodes to nothing, but enough of them in a row make more than the cap in
  // bytes once the outer gzip is undone.
  const std::string empty_member = zcode("", 31);
  while (empty_members.size() <= cv::updater::kManifestCap) empty_members += empty_member;
  const std::string too_large = "检查更新失败：更新清单超过 1 MiB";
  // Each case is a sequence of raw responses; every case expects either the update to be offered
  // or one exact error.
  const struct {
    const char* name;
    std::vector<std::string> responses;  // what the feed answers, one request after the other
    std::string error;                   // empty: the update is offered
  } cases[] = {
      {"two gzip members", {with_length("Content-Encoding: gzip\r\n", zcode(half1, 31) + zcode(half2, 31))}, ""},
      {"bytes after the gzip member",
       {with_length("Content-Encoding: gzip\r\n", gz + "{}")},
       "检查更新失败：更新清单的 gzip 压缩数据无效"},
      {"raw deflate", {with_length("Content-Encoding: deflate\r\n", zcode(m, -15))}, ""},
      {"one line, gzip twice", {with_length("Content-Encoding: gzip, gzip\r\n", zcode(gz, 31))}, ""},
      {"two lines, undone last first",
       {with_length("Content-Encoding: gzip\r\nContent-Encoding: deflate\r\n", zcode(gz, 15))}, ""},
      {"a coding not offered, then gzip",
       {with_length("Content-Encoding: br\r\nContent-Encoding: gzip\r\n", gz)},
       "检查更新失败：更新清单使用了未请求的内容编码 br"},
      {"a coding not offered on a plain body",
       {with_length("Content-Encoding: br\r\n", m)},
       "检查更新失败：更新清单使用了未请求的内容编码 br"},
      {"more codings than anyone applies",
       {with_length("Content-Encoding: gzip, gzip, gzip\r\nContent-Encoding: gzip, gzip\r\n", gz)},
       "检查更新失败：更新清单使用了未请求的内容编码 gzip, gzip, gzip, gzip, gzip"},
      {"expands past the cap in the inner coding",
       {with_length("Content-Encoding: gzip, gzip\r\n", zcode(zcode(std::string(2 * cv::updater::kManifestCap, ' '), 31), 31))},
       too_large},
      {"expands past the cap between two codings",
       {with_length("Content-Encoding: gzip, gzip\r\n", zcode(empty_members, 31))},
       too_large},
      {"a coding in the trailer", {in_chunks("", m, "Content-Encoding: gzip\r\n")}, ""},
      {"a transfer coding", {in_chunks("Transfer-Encoding: gzip\r\n", gz)},
       "检查更新失败：更新清单使用了未请求的传输编码 gzip"},
      {"the redirect's coding is not the target's",
       {"HTTP/1.1 302 Found\r\nLocation: " + kManifestPath + "\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
       ""},
  };
  // Each case registers its own raw responses, so faults from the last case never carry over.
  for (const auto& c : cases) {
    std::vector<std::string> faults;
    // raw() stores a named response and returns the fault name that serves it; the list makes one
    // fault per response, served to successive requests.
    for (size_t i = 0; i < c.responses.size(); ++i) faults.push_back(feed->raw("response" + std::to_string(i), c.responses[i]));
    feed->faults({{kManifestPath, faults}});
    auto reply = cv::check_for_update(hooks);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply.error;
      if (reply.ok) {
        EXPECT_EQ(reply.value.dump(), R"({"version":"2.0.0","notes":""})") << c.name;
      }
    } else {
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_EQ(reply.error, c.error) << c.name;
    }
  }
}

// A manifest on https is never read from plain http, whatever redirects the feed answers with; a
// plain-http feed keeps following redirects.
TEST_F(UpdateCommands, CheckStaysOnHttpsThroughRedirects) {
  // The refused target is the feed's plain-http URL for the manifest, named in the error.
  const std::string refused = "检查更新失败：拒绝从 https 重定向到非 https 地址：" + feed->http_url(kManifestPath);
  const struct {
    const char* name;
    bool start_https;
    std::vector<std::string> faults;
    std::string error;  // empty: the update is offered
  } cases[] = {
      {"https to http", true, {"to_http"}, refused},
      {"https to https to http", true, {"to_https", "to_http"}, refused},
      {"https to https", true, {"to_https"}, ""},
      {"http to http", false, {"to_http"}, ""},
      {"http to https", false, {"to_https"}, ""},
  };
  for (const auto& c : cases) {
    // Replaces the endpoint list with one URL, on https or plain http as the case starts.
    hooks.updater_entry["endpoints"] = {c.start_https ? feed->url(kManifestPath) : feed->http_url(kManifestPath)};
    // Cleared per case, so the tls check below sees only this case's requests.
    feed->clear_log();
    feed->faults({{kManifestPath, c.faults}});
    auto reply = cv::check_for_update(hooks);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << c.name << ": " << reply.error;
      EXPECT_EQ(reply.value.dump(), R"({"version":"2.0.0","notes":""})") << c.name;
      continue;
    }
    ASSERT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
    // Even when refused, no request may have reached the plain-http address.
    for (auto& r : feed->requests()) EXPECT_TRUE(r["tls"].get<bool>()) << c.name << ": asked over plain http";
  }
}

// A feed that keeps sending a byte now and then never lets the stall guard fire; the check ends at
// its deadline all the same.
TEST_F(UpdateCommands, CheckEndsAtItsDeadline) {
  // 1000 ms, which the error text states as 1 second.
  hooks.limits.check_deadline_ms = 1000;
  feed->faults({{kManifestPath, {"trickle"}}});
  auto reply = cv::check_for_update(hooks);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "检查更新失败：更新清单未能在 1 秒内收完");
  // Exactly one request: the deadline ends the check without a second attempt.
  ASSERT_EQ(feed->requests().size(), 1u);
  EXPECT_EQ(feed->requests()[0]["fault"], "trickle");
}

TEST_F(UpdateCommands, DownloadSendsOrderedThrottledEventsAndHoldsPackage) {
  // A clock that stands still: after the fetch's first report every later one falls in the same
  // 100 ms and is dropped.
  hooks.now = [] { return Clock::time_point{} + std::chrono::seconds(5); };
  // download_update reads the manifest again itself; it needs no earlier check.
  auto reply = cv::download_update(hooks, pending);
  ASSERT_TRUE(reply.ok) << reply.error;
  // Success answers null; the package is held in pending rather than returned.
  EXPECT_TRUE(reply.value.is_null());
  // With a frozen clock only two downloading reports get through, first with no total and then
  // with the total once known; the downloaded event is emitted even though the clock never moved.
  EXPECT_EQ(event_texts(), (std::vector<std::string>{progress("downloading", 0, std::nullopt),
                                                     progress("downloading", 0, package.size()),
                                                     progress("downloaded", package.size(), package.size())}));
  // ready pairs the version with the sealed, checked package.
  ASSERT_TRUE(pending.ready);
  EXPECT_EQ(pending.ready->first, "2.0.0");
  EXPECT_EQ(pending.ready->second.bytes(), package);
  EXPECT_FALSE(pending.downloading);

  // Held already: one "downloaded" event, no fetch.
  events.clear();
  // Cleared so package_requests counts only the second call's requests.
  feed->clear_log();
  reply = cv::download_update(hooks, pending);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(event_texts(), (std::vector<std::string>{progress("downloaded", package.size(), package.size())}));
  EXPECT_EQ(package_requests(), 0u);
}

// Each failure is tried in turn on the same pending state, which must end neither downloading nor
// holding a package.
TEST_F(UpdateCommands, DownloadFailures) {
  // The manifest names the running version, so nothing is offered.
  publish("0.3.23", {"linux-" + arch});
  auto reply = cv::download_update(hooks, pending);
  EXPECT_EQ(reply.error, "no update available");
  publish("2.0.0", {"linux-riscv64"});
  reply = cv::download_update(hooks, pending);
  EXPECT_EQ(reply.error, "更新清单没有平台条目 linux-" + arch);
  // Both failures come before any download starts, so no event is sent.
  EXPECT_TRUE(event_texts().empty());

  publish("2.0.0", {"linux-" + arch});
  // Without a key the download has already begun: one downloading event, then failed.
  hooks.updater_entry.erase("pubkey");
  reply = cv::download_update(hooks, pending);
  EXPECT_EQ(reply.error, "更新配置缺少公钥（plugins.updater.pubkey）");
  EXPECT_EQ(event_texts(), (std::vector<std::string>{progress("downloading", 0, std::nullopt),
                                                     progress("failed", 0, std::nullopt)}));
  EXPECT_FALSE(pending.downloading);
  EXPECT_FALSE(pending.ready);
}

// A body without any size that breaks off is a failed download, not a tampered package: the
// partial file stays and the next call resumes it.
TEST_F(UpdateCommands, BrokenOffDownloadFailsAndNextCallResumes) {
  // One "chunked_cut" per attempt; the download tries twice, and both break off.
  feed->faults({{"/pkg/app-2.0.0", {"chunked_cut", "chunked_cut"}}});
  auto reply = cv::download_update(hooks, pending);
  ASSERT_FALSE(reply.ok);
  // rfind(text, 0) == 0 tests that the error starts with that text.
  EXPECT_EQ(reply.error.rfind("下载中断：", 0), 0u) << reply.error;
  auto texts = event_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), progress("downloading", 0, std::nullopt));
  EXPECT_EQ(texts.back(), progress("failed", 0, std::nullopt));
  EXPECT_FALSE(pending.downloading);
  EXPECT_FALSE(pending.ready);
  // The partial file keeps between half and all of the package's bytes for the next call to
  // resume.
  const auto kept = fs::file_size(cache() / "2.0.0.part");
  EXPECT_GT(kept, package.size() / 2);
  EXPECT_LT(kept, package.size());

  events.clear();
  feed->clear_log();
  // The resume is served chunked and whole, so it completes.
  feed->faults({{"/pkg/app-2.0.0", {"chunked"}}});
  reply = cv::download_update(hooks, pending);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(event_texts().back(), progress("downloaded", package.size(), package.size()));
  ASSERT_TRUE(pending.ready);
  EXPECT_EQ(pending.ready->second.bytes(), package);
  auto reqs = feed->requests();
  // The manifest request, then the package request with a range from where the kept file ends.
  ASSERT_EQ(reqs.size(), 2u);  // the manifest, then the package from where it broke off
  EXPECT_EQ(reqs[1]["range"], "bytes=" + std::to_string(kept) + "-");
}

// The first call stalls in the package, a second call meanwhile must not start another fetch, and
// clearing drops whatever the first would have held.
TEST_F(UpdateCommands, ClearDuringDownloadDropsResultAndSecondCallDoesNotFetch) {
  feed->faults({{"/pkg/app-2.0.0", {"stall"}}});
  // The stall guard ends the first attempt after 3 s, well before the feed's 20 s stall.
  hooks.limits.stall_timeout_ms = 3000;
  auto first = std::async(std::launch::async, [&] { return cv::download_update(hooks, pending); });
  // Wait until the first download sits in the stall, silent.
  for (std::error_code ec;; ec.clear()) {
    const auto size = fs::file_size(cache() / "2.0.0.part", ec);
    if (!ec && size >= package.size() / 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Its last progress report may still be on its way; wait until the events stop.
  for (size_t seen = 0; seen != event_texts().size();) {
    seen = event_texts().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Same version while it runs: null at once, no event of its own, no second fetch.
  const size_t before = event_texts().size();
  // Same version while a download runs: answers ok at once, with no event and no request of its
  // own.
  auto second = cv::download_update(hooks, pending);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(event_texts().size(), before);

  // Clearing bumps the generation from 0 to 1; the first download, which began under generation 0,
  // then finishes but its package is not kept.
  cv::clear_pending_update(pending);
  EXPECT_EQ(pending.generation, 1u);
  auto reply = first.get();
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(event_texts().back(), progress("downloaded", package.size(), package.size()));
  EXPECT_FALSE(pending.ready);
  EXPECT_FALSE(pending.downloading);
  // The stalled attempt and the resume after the stall guard fired; the second call added none.
  EXPECT_EQ(package_requests(), 2u);  // the stalled attempt and its resume
}

// A report passes if it is the first, or if it comes at least 100 ms after the last one passed.
// For 0, 100, 150, 199, 200, 350: 150 and 199 fall within 100 ms of 100, while 200 and 350 each
// come 100 ms or more after the last pass.
TEST(UpdateProgressThrottle, PassesFirstAndEveryHundredMilliseconds) {
  using namespace std::chrono;
  Clock::time_point t0{};
  std::vector<std::pair<std::vector<int>, std::vector<bool>>> cases = {
      {{0, 40, 99, 100}, {true, false, false, true}},
      {{0, 100, 150, 199, 200, 350}, {true, true, false, false, true, true}},
      {{5}, {true}},
  };
  for (auto& c : cases) {
    const auto& times = c.first;
    const auto& expect = c.second;
    size_t i = 0;
    // The clock lambda reads i by reference, so each pass() sees times[i] for the current step of
    // the loop below.
    cv::ProgressThrottle throttle([&] { return t0 + milliseconds(times[i]); });
    for (i = 0; i < times.size(); ++i) EXPECT_EQ(throttle.pass(), expect[i]) << "at " << times[i] << " ms";
  }
  // update_progress builds the payload progress() expects, with total null when unknown.
  EXPECT_EQ(cv::update_progress("1.0.0", "downloading", 5, std::nullopt).dump(),
            R"({"version":"1.0.0","phase":"downloading","downloaded":5,"total":null})");
}

// Adds an executable file at $HOME/apps that APPIMAGE names, for the install to replace.
class UpdateInstall : public UpdateCommands {
 protected:
  void SetUp() override {
    UpdateCommands::SetUp();
    app = home / "apps" / "Corvane.AppImage";
    fs::create_directories(app.parent_path());
    // Old contents and mode 0751 are set so the test can tell the new bytes apart and check the
    // mode is kept.
    spit(app, "#!/bin/sh\necho old\n");
    ::chmod(app.c_str(), 0751);
    appimage_env.emplace("APPIMAGE", app.string());
  }
  fs::path app;
};

TEST_F(UpdateInstall, InstallsHeldPackageOverTheAppImage) {
  // Held as already downloaded and checked, so the install needs no fetch.
  pending.ready.emplace("2.0.0", sealed(package));
  fs::create_directories(cache());
  // Written so the test can check the install removes the cache file as well.
  spit(cache() / "2.0.0.ready", package);
  auto reply = cv::install_update(hooks, pending);
  ASSERT_TRUE(reply.ok) << reply.error;
  // Only the installing event: nothing was downloaded.
  EXPECT_EQ(event_texts(), (std::vector<std::string>{progress("installing", package.size(), package.size())}));
  EXPECT_EQ(slurp(app), package);
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Restart is asked for the resolved path of the replaced file.
  EXPECT_EQ(restarted, fs::canonical(app));
  EXPECT_FALSE(pending.ready);
  EXPECT_FALSE(fs::exists(cache() / "2.0.0.ready"));
  EXPECT_EQ(package_requests(), 0u);
  // The install leaves a marker naming the version it installed.
  auto marker = cv::parse_marker(slurp(home / "state" / "pending-update.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, "2.0.0");
  EXPECT_NE(log_text().find("installing update: 0.3.23 -> 2.0.0 (install_dir=" + cv::install_dir_debug() + ")"),
            std::string::npos);
  // Nothing but the AppImage itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator()), 1);
}

// The held package is what was checked: a cache file rewritten after the download does not reach
// the installed file.
TEST_F(UpdateInstall, InstallsTheCheckedBytesNotTheCacheFileRewrittenSince) {
  // The real download holds the checked package in memory and leaves the .ready file in the cache.
  ASSERT_TRUE(cv::download_update(hooks, pending).ok);
  std::string other = package;
  // Flips one bit of the rewritten cache file so its bytes differ from the checked package.
  other[123] ^= 0x20;
  spit(cache() / "2.0.0.ready", other);
  auto reply = cv::install_update(hooks, pending);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(slurp(app) == package);
  // The download's own request only; the install read neither the network nor the rewritten file.
  EXPECT_EQ(package_requests(), 1u);
}

TEST_F(UpdateInstall, FailedInstallKeepsCacheAndSecondCallInstallsFromIt) {
  // APPIMAGE unset: the install fails after downloading and checking the package, leaving the
  // verified .ready file in the cache.
  appimage_env.emplace("APPIMAGE", std::nullopt);
  auto reply = cv::install_update(hooks, pending);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "未在 AppImage 中运行（APPIMAGE 未设置），无法安装更新");
  EXPECT_NE(log_text().find("update install failed: " + reply.error), std::string::npos);
  // No marker is written when the install fails.
  EXPECT_FALSE(fs::exists(home / "state" / "pending-update.json"));
  EXPECT_TRUE(fs::exists(cache() / "2.0.0.ready"));
  EXPECT_FALSE(restarted);

  events.clear();
  feed->clear_log();
  appimage_env.emplace("APPIMAGE", app.string());
  const auto n = package.size();
  reply = cv::install_update(hooks, pending);
  ASSERT_TRUE(reply.ok) << reply.error;
  // The second call counts the cached bytes as already downloaded, reuses the .ready file without
  // a request, then installs it.
  EXPECT_EQ(event_texts(), (std::vector<std::string>{progress("downloading", n, std::nullopt),
                                                     progress("downloading", n, n), progress("downloaded", n, n),
                                                     progress("installing", n, n)}));
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(slurp(app), package);
}

TEST_F(UpdateInstall, BadPackageInstallsNothing) {
  // Held under 1.9.0 while the manifest offers 2.0.0, so it is dropped rather than installed.
  pending.ready.emplace("1.9.0", sealed("older package"));  // another version: dropped
  // Both attempts receive corrupted bytes, so the signature check fails twice.
  feed->faults({{"/pkg/app-2.0.0", {"flip", "flip"}}});
  auto reply = cv::install_update(hooks, pending);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "更新包签名校验失败：The signature verification failed");
  EXPECT_EQ(slurp(app), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(pending.ready);
  EXPECT_FALSE(fs::exists(home / "state" / "pending-update.json"));
  // The failed check leaves neither a partial nor a ready file.
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_FALSE(restarted);
  // No installing event of any kind was sent.
  for (auto& t : event_texts()) EXPECT_EQ(t.find("installing"), std::string::npos) << t;
}

// An install called during a running download of the same version waits for it instead of fetching
// again.
TEST_F(UpdateInstall, WaitsForRunningDownloadOfTheSameVersion) {
  feed->faults({{"/pkg/app-2.0.0", {"stall"}}});
  // Ends the stalled attempt after 1.5 s so the download resumes and completes.
  hooks.limits.stall_timeout_ms = 1500;
  auto download = std::async(std::launch::async, [&] { return cv::download_update(hooks, pending); });
  // A download that ends before it asks for the package would leave nothing to wait for.
  while (package_requests() == 0)
    if (download.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      // Reached only when the download finished before its first package request; the test cannot
      // go on then.
      auto early = download.get();
      FAIL() << "the download ended before it asked for the package: " << (early.ok ? "ok" : early.error);
    }
  // Called while the download sits in its stall.
  auto reply = cv::install_update(hooks, pending);
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_TRUE(download.get().ok);
  auto texts = event_texts();
  EXPECT_EQ(texts.back(), progress("installing", package.size(), package.size()));
  // The download's downloaded event comes just before the install's installing event.
  EXPECT_EQ(texts[texts.size() - 2], progress("downloaded", package.size(), package.size()));
  // The stalled attempt and its resume, both made by the download itself.
  EXPECT_EQ(package_requests(), 2u);  // only the download's own attempts
  EXPECT_EQ(slurp(app), package);
}

// The four update commands are registered under these names on the dispatcher.
TEST_F(UpdateCommands, RegisteredWithTheDispatcher) {
  cv::Dispatcher d;
  cv::register_update_commands(d, pending, hooks);
  for (auto name : {"check_for_update", "download_update", "clear_pending_update", "install_update"}) {
    EXPECT_TRUE(d.handles(name)) << name;
  }
  // The main-thread command answers before dispatch returns; the check answers from its task.
  std::optional<cv::Reply> cleared;
  // The "main" invocation's reply arrives before dispatch returns, so cleared is set straight
  // after.
  d.dispatch(cv::Invocation{"clear_pending_update", Json::object(), "main"}, [&](cv::Reply r) { cleared = r; });
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->ok);
  EXPECT_EQ(pending.generation, 1u);
  std::promise<cv::Reply> checked;
  // The check replies later from its own task, so the promise waits for it.
  d.dispatch(cv::Invocation{"check_for_update", Json::object(), "bubble"}, [&](cv::Reply r) { checked.set_value(r); });
  auto r = checked.get_future().get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["version"], "2.0.0");
}

}  // namespace
