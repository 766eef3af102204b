/*
 * Tests the pending-update marker, a JSON file in the state folder that holds a version, an
 * executable path and a millisecond timestamp. The fixture points CORVANE_STATE_DIR and HOME at a
 * fresh temporary folder, so every test starts with no state folder and no log.
 * record_pending_update writes the marker and clear_pending_update_marker deletes it.
 * pending_update_not_applied reads the marker and compares its version with the running one. It
 * keeps the marker and logs "NOT applied" only when the running version is lower; otherwise it
 * deletes the marker and logs "applied". An unreadable marker is left in place and nothing is
 * logged.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cv/state/paths.hpp"
#include "cv/update/marker.hpp"
#include "support.hpp"

namespace {
using namespace cvtest;
using cv::Json;

class Marker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are restored when the fixture is destroyed, and because these members are
    // declared after home, that happens before the temporary folder is removed.
    state_env.emplace("CORVANE_STATE_DIR", (home / "state").string());
    home_env.emplace("HOME", home.path.string());
  }
  // This is where the code under test is expected to put the marker once CORVANE_STATE_DIR names
  // home/state.
  fs::path file() { return home / "state" / "pending-update.json"; }
  std::string log_text() { return slurp(home / "state" / "logs" / "desktop.log"); }
  void write_marker(const std::string& version) {
    fs::create_directories(home / "state");
    // The fixed executable path is what the "NOT applied" log line is later checked against as
    // marker_exe.
    spit(file(), cv::marker_file_text({version, "/opt/old/corvane", 1700000000000}));
  }

  TempDir home;
  std::optional<EnvVar> state_env, home_env;
};

TEST_F(Marker, RecordWritesExactBytesAndCreatesTheStateFolder) {
  ASSERT_FALSE(fs::exists(home / "state"));
  cv::record_pending_update("0.3.24");
  const std::string text = slurp(file());
  Json expect_exe = cv::current_exe_string();
  // The pattern pins the exact bytes: two-space indent, the key order version, exe, at, and no
  // newline after the closing brace.
  std::regex form("\\{\n  \"version\": \"0\\.3\\.24\",\n  \"exe\": (.*),\n  \"at\": ([0-9]+)\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  // The executable is compared in its JSON-encoded form, so quoting and escaping must match too.
  EXPECT_EQ(m[1].str(), expect_exe.dump());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The timestamp is in milliseconds since the epoch and must be within five seconds of the test's
  // own clock.
  EXPECT_LE(std::llabs(std::stoll(m[2].str()) - now_ms), 5000);

  // Non-ASCII stays UTF-8, quotes are escaped.
  EXPECT_EQ(cv::marker_file_text({"1.0.0", "/opt/澜岑/\"x\"", 5}),
            "{\n  \"version\": \"1.0.0\",\n  \"exe\": \"/opt/澜岑/\\\"x\\\"\",\n  \"at\": 5\n}");
  cv::clear_pending_update_marker();
  EXPECT_FALSE(fs::exists(file()));
  cv::clear_pending_update_marker();  // a missing file is no failure
}

// Kept only when the running triple is lower, as with 0.3.24 against 0.3.23 or 0.10.0 against
// 0.9.9, which compares by number rather than as text. A prefixed or suffixed version, a two-part
// "0.4" and a running "dev" all count as applied.
TEST_F(Marker, NotAppliedComparesVersionTriples) {
  struct Case {
    std::string marker, current;
    bool kept;
  } cases[] = {
      {"0.3.24", "0.3.24", false}, {"0.3.24", "0.3.25", false}, {"0.3.24", "0.3.23", true},
      {"0.10.0", "0.9.9", true},   {"v0.3.24-beta.1", "0.3.24", false}, {"0.4", "0.3.23", false},
      {"0.3.24", "dev", false},
  };
  for (const auto& c : cases) {
    write_marker(c.marker);
    // The log is removed each round so that the find below only sees this call's line.
    fs::remove(home / "state" / "logs" / "desktop.log");
    auto got = cv::pending_update_not_applied(c.current);
    EXPECT_EQ(got.has_value(), c.kept) << c.marker << " vs " << c.current;
    EXPECT_EQ(fs::exists(file()), c.kept) << c.marker << " vs " << c.current;
    if (c.kept) {
      EXPECT_EQ(got->version, c.marker);
      EXPECT_NE(log_text().find("update NOT applied: expected " + c.marker + ", still " + c.current +
                                " (marker_exe=/opt/old/corvane, current_exe=" + cv::current_exe_string() +
                                ", install_dir=" + cv::install_dir_debug() + ")"),
                std::string::npos);
      // Asked again, it answers and logs again.
      EXPECT_TRUE(cv::pending_update_not_applied(c.current));
    } else {
      // For example, marker 0.3.24 with running 0.3.25 must log "update applied: 0.3.24 ->
      // 0.3.25".
      EXPECT_NE(log_text().find("update applied: " + c.marker + " -> " + c.current), std::string::npos);
      // Gone now: the next call is silent.
      fs::remove(home / "state" / "logs" / "desktop.log");
      // The marker was deleted by the first call, so this call must answer empty and create no log
      // file.
      EXPECT_FALSE(cv::pending_update_not_applied(c.current));
      EXPECT_FALSE(fs::exists(home / "state" / "logs" / "desktop.log"));
    }
  }
}

TEST_F(Marker, ReadingAcceptsObjectOrArrayAndRejectsTheRest) {
  // Accepted: an object with extra keys, or a three-element array read by position. Refused:
  // missing keys, an "at" that is negative, fractional or a string, a duplicated key, a short
  // array, an invalid UTF-8 byte, a trailing NUL, and a 100,000-level nesting.
  const std::pair<std::string, bool> cases[] = {
      {R"({"at": 5, "exe": "/x", "version": "9.0.0", "extra": [1]})", true},
      {R"(  ["9.0.0", "/x", 5]  )", true},
      {"{}", false},
      {R"({"version": "9.0.0", "exe": "/x"})", false},
      {R"({"version": "9.0.0", "exe": "/x", "at": -1})", false},
      {R"({"version": "9.0.0", "exe": "/x", "at": 1.5})", false},
      {R"({"version": "9.0.0", "exe": "/x", "at": "5"})", false},
      {R"({"version": "9.0.0", "version": "9.0.0", "exe": "/x", "at": 5})", false},
      {R"(["9.0.0", "/x"])", false},
      {"\xff", false},
      {std::string(R"({"version": "9.0.0", "exe": "/x", "at": 5})") + '\0', false},
      // An otherwise readable marker with a value the reader ignores: only the depth limit refuses it.
      {R"({"version": "9.0.0", "exe": "/x", "at": 5, "extra": )" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}",
       false},
  };
  fs::create_directories(home / "state");
  for (const auto& [text, readable] : cases) {
    spit(file(), text);
    fs::remove(home / "state" / "logs" / "desktop.log");
    // A running version of 0.3.23 is below every 9.0.0 marker, so a readable marker is always kept
    // and returned, and has_value() stands for readability.
    auto got = cv::pending_update_not_applied("0.3.23");
    EXPECT_EQ(got.has_value(), readable) << text;
    if (readable) {
      EXPECT_EQ(*got, (cv::PendingUpdateMarker{"9.0.0", "/x", 5}));
    } else {
      // A refused marker must stay on disk and leave no log line behind.
      EXPECT_TRUE(fs::exists(file())) << text;
      EXPECT_FALSE(fs::exists(home / "state" / "logs" / "desktop.log")) << text;
    }
  }
  // Nothing there at all: nothing logged.
  fs::remove(file());
  // With no marker file at all, the call answers empty and writes no log.
  EXPECT_FALSE(cv::pending_update_not_applied("0.3.23"));
  EXPECT_FALSE(fs::exists(home / "state" / "logs" / "desktop.log"));
}

}  // namespace
