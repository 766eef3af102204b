#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cv/app/init_script.hpp"
#include "cv/core/json.hpp"

namespace {

using cv::app::NodeAccess;
using cv::app::page_init_script;

std::string script_for_key(const std::string& key) {
  return page_init_script({"http://127.0.0.1:8787", key, ""});
}

TEST(InitScript, ExactTextOfAPlainRecord) {
  EXPECT_EQ(page_init_script({"http://127.0.0.1:8790", "tk-1", "ak-2"}),
            "window.__CV_HTTP__=\"http://127.0.0.1:8790\";window.__CV_API_KEY__=\"tk-1\";"
            "window.__CV_ADMIN_KEY__=\"ak-2\";window.__CV_MODE__=\"desktop\";"
            "window.__CV_PLATFORM__=\"linux\";");
}

// How each kind of character is written inside the tenant key's literal.
TEST(InitScript, LiteralEscapes) {
  struct Case {
    std::string key;
    std::string literal;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      // NUL before a digit must not read as an octal escape.
      {std::string("x\0" "1", 3), "\"x\\u{0}1\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},              // combining acute accent
      {"a\xe2\x80\x8b" "b", "\"a\\u{200b}b\""},    // zero-width space (format)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},           // line separator
      {"澜岑🙂", "\"澜岑🙂\""},
  };
  for (const auto& c : cases) {
    std::string expected = "window.__CV_HTTP__=\"http://127.0.0.1:8787\";window.__CV_API_KEY__=" +
                           c.literal +
                           ";window.__CV_ADMIN_KEY__=\"\";window.__CV_MODE__=\"desktop\";"
                           "window.__CV_PLATFORM__=\"linux\";";
    EXPECT_EQ(script_for_key(c.key), expected) << "key " << cv::Json(c.key).dump();
  }
}

// The script run by a real script engine gives back exactly the values it was
// built from.
TEST(InitScript, ScriptEngineReadsTheOriginalValues) {
  const std::string node = CV_TEST_NODE;
  if (node.empty() || node.find("NOTFOUND") != std::string::npos ||
      !std::filesystem::exists(node))
    GTEST_SKIP() << "node is not installed";

  const NodeAccess access{"http://127.0.0.1:8801/\"x\\",
                          std::string("t\0" "7\t\n'\"\\e\xcc\x81\xe2\x80\xa8z", 16),
                          "管理\x01\x7f🙂"};
  auto dir = std::filesystem::temp_directory_path() / ("app-init-script-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto js = dir / "check.js";
  {
    std::ofstream f(js);
    f << "\"use strict\";const window = {};\n" << page_init_script(access) << "\n"
      << "process.stdout.write(JSON.stringify([window.__CV_HTTP__, window.__CV_API_KEY__, "
         "window.__CV_ADMIN_KEY__, window.__CV_MODE__, window.__CV_PLATFORM__]));\n";
  }
  std::string cmd = node + " " + js.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << out;
  auto parsed = cv::parse_strict(out);
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ(*parsed, cv::Json::array({access.http, access.tenant_key, access.admin_key, "desktop",
                                      "linux"}));
}

}  // namespace
