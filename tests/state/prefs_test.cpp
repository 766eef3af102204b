/*
 * Tests for the prefs text format and the prefs file. parse_prefs accepts either an object keyed
 * by name or a positional array, and returns nullopt for anything it rejects. serialize_prefs
 * writes one fixed key order. read_prefs, write_prefs and update_prefs work inside the state
 * folder that TempEnv places under a temporary HOME. The file tests check that a rejected file is
 * left untouched on read, that a write leaves only the final file behind, and that concurrent
 * updates of different fields all survive.
 */
#include <fstream>
#include <thread>

#include "cv/core/fs.hpp"
#include "cv/state/prefs.hpp"
#include "temp_env.hpp"

using cv::DesktopPrefs;

// keep_awake is the only required key: "{}" and a workspace-only object both fail, while
// keep_awake alone yields defaults for every other field.
TEST(Prefs, ParseTable) {
  DesktopPrefs defaults;
  DesktopPrefs awake;
  awake.keep_awake = true;
  // Aggregate order matches the serialized key order: workspace, keep_awake, bubble_visible,
  // bubble_x, bubble_y.
  DesktopPrefs all{std::string("/w"), true, false, 10, 20};
  DesktopPrefs all_null_ws = all;
  all_null_ws.workspace.reset();
  DesktopPrefs empty_ws = awake;
  empty_ws.workspace = "";
  // Rejected inputs include repeated own keys, trailing bytes (even a single NUL), nesting 100000
  // deep, null for keep_awake or bubble_visible, integers outside the 32-bit int range, fractions
  // or exponents, wrong types, wrong-case keys, invalid UTF-8, and arrays with fewer than two or
  // more than five items.
  struct Case {
    std::string text;
    std::optional<DesktopPrefs> want;  // none: invalid, so the defaults
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"workspace":"/w"})", std::nullopt},
      {R"({"keep_awake":true})", awake},
      {R"({"keep_awake":true,"workspace":""})", empty_ws},
      {R"({"workspace":"/w","keep_awake":true,"bubble_visible":false,"bubble_x":10,"bubble_y":20})", all},
      {R"({"bubble_y":20,"bubble_x":10,"bubble_visible":false,"keep_awake":true,"workspace":"/w"})", all},
      {R"({"keep_awake":true,"other":{"deep":[1,{"x":null}]}})", awake},
      {R"({"keep_awake":true,"keep_awake":true})", std::nullopt},
      {R"({"keep_awake":true,"bubble_x":1,"bubble_x":2})", std::nullopt},
      // Keys that are not ours are skipped whatever they hold, repeated keys included.
      {R"({"keep_awake":true,"x":{"a":1,"a":2}})", awake},
      {R"({"x":1,"keep_awake":true,"x":[2]})", awake},
      {std::string("{\"keep_awake\":true}\0", 20), std::nullopt},
      {R"({"keep_awake":true,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
      {R"({"keep_awake":null})", std::nullopt},
      {R"({"keep_awake":true,"bubble_visible":null})", std::nullopt},
      {R"({"keep_awake":true,"bubble_x":2147483648})", std::nullopt},
      {R"({"keep_awake":true,"bubble_x":-2147483649})", std::nullopt},
      {R"({"keep_awake":true,"bubble_x":1.5})", std::nullopt},
      {R"({"keep_awake":true,"bubble_x":1e2})", std::nullopt},
      {R"({"keep_awake":true,"workspace":5})", std::nullopt},
      {R"({"Keep_awake":true})", std::nullopt},
      {R"({"keep_awake":true} x)", std::nullopt},
      {"[null,true]", awake},
      {R"(["/w",true,false,10,20])", all},
      {"[null,true,false,10,20]", all_null_ws},
      {"[null]", std::nullopt},
      {"[null,true,true,null,null,1]", std::nullopt},
      {"true", std::nullopt},
      {"{\"keep_awake\":true,\"workspace\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  // Each failing case prints its input text, so the table row can be found.
  for (const auto& c : cases) EXPECT_EQ(cv::parse_prefs(c.text), c.want) << c.text;
  (void)defaults;
}

// Defaults serialize with null workspace and positions and bubble_visible true; strings escape
// backslash, quote and newline but keep non-ASCII characters as raw UTF-8, and parsing the output
// gives back the same value.
TEST(Prefs, WrittenFormIsCompactAndOrdered) {
  EXPECT_EQ(cv::serialize_prefs({}),
            R"({"workspace":null,"keep_awake":false,"bubble_visible":true,"bubble_x":null,"bubble_y":null})");
  DesktopPrefs p{std::string("C:\\a \"b\"\n工"), true, false, -3, 2147483647};
  EXPECT_EQ(cv::serialize_prefs(p),
            "{\"workspace\":\"C:\\\\a \\\"b\\\"\\n工\",\"keep_awake\":true,\"bubble_visible\":false,"
            "\"bubble_x\":-3,\"bubble_y\":2147483647}");
  EXPECT_EQ(cv::parse_prefs(cv::serialize_prefs(p)), p);
}

class PrefsFile : public TempEnv {};

// read_prefs falls back to defaults both for a missing file and for a rejected one, and it does
// not rewrite the rejected file.
TEST_F(PrefsFile, MissingOrInvalidFileGivesDefaultsAndIsLeftAlone) {
  auto file = root_ / ".config" / "corvane-desktop" / "desktop.json";
  EXPECT_EQ(cv::read_prefs(), DesktopPrefs{});
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"keep_awake":true,"bubble_x":1.5})";
  EXPECT_EQ(cv::read_prefs(), DesktopPrefs{});
  EXPECT_EQ(*cv::read_file(file), R"({"keep_awake":true,"bubble_x":1.5})");
}

// An empty workspace is written as "" rather than null, so after reading back it stays distinct
// from an unset one.
TEST_F(PrefsFile, WriteCreatesFoldersAndRoundTrips) {
  DesktopPrefs p;
  p.workspace = "";
  p.bubble_x = 5;
  cv::write_prefs(p);
  auto file = root_ / ".config" / "corvane-desktop" / "desktop.json";
  EXPECT_EQ(*cv::read_file(file),
            R"({"workspace":"","keep_awake":false,"bubble_visible":true,"bubble_x":5,"bubble_y":null})");
  EXPECT_EQ(cv::read_prefs(), p);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(PrefsFile, WriteFailureIsSwallowed) {
  // A regular file where the state folder should be: writing must neither throw nor crash.
  std::filesystem::create_directories(root_ / ".config");
  std::ofstream(root_ / ".config" / "corvane-desktop") << "x";
  cv::write_prefs(DesktopPrefs{});
  // The blocked folder means no prefs file exists, so reading gives the defaults back.
  EXPECT_EQ(cv::read_prefs(), DesktopPrefs{});
}

// Passes only if no two update_prefs calls interleave their read, change and write; otherwise one
// thread could write back another field's stale value.
TEST_F(PrefsFile, ConcurrentWritersOfDifferentKeysLoseNothing) {
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) cv::update_prefs([&](DesktopPrefs& p) { p.bubble_x = i; });
  });
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) cv::update_prefs([&](DesktopPrefs& p) { p.keep_awake = (i % 2 == 0); });
  });
  threads.emplace_back([] { cv::update_prefs([](DesktopPrefs& p) { p.workspace = "/chosen"; }); });
  for (auto& t : threads) t.join();
  auto p = cv::read_prefs();
  // The last iteration is i = 199, and 199 % 2 != 0 leaves keep_awake false.
  EXPECT_EQ(p.bubble_x, 199);
  EXPECT_FALSE(p.keep_awake);
  EXPECT_EQ(p.workspace, "/chosen");
}
