/*
 * Tests that pin where desktop state lives and how logging behaves. The state folder comes from
 * CORVANE_STATE_DIR when it is set, even to an empty value. Otherwise it is
 * HOME/.config/corvane-desktop, or a path under "." when HOME is missing. Further tests cover
 * workspace defaults and the executable's location, and check that each log line goes to stderr
 * with a tag and to a file with a stamp. Every test runs inside TempEnv, so HOME is a fresh
 * temporary root.
 */
#include <fstream>
#include <regex>
#include <sstream>

#include "cv/core/fs.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "temp_env.hpp"

class Paths : public TempEnv {};

// An empty CORVANE_STATE_DIR is kept as an empty path, with no fallback to HOME; with neither
// variable set, the path is built from ".".
TEST_F(Paths, StateDirFromEnvironment) {
  EXPECT_EQ(cv::state_dir(), root_ / ".config" / "corvane-desktop");
  setenv("CORVANE_STATE_DIR", "/elsewhere/state", 1);
  EXPECT_EQ(cv::state_dir(), "/elsewhere/state");
  setenv("CORVANE_STATE_DIR", "", 1);
  EXPECT_EQ(cv::state_dir(), "");
  unsetenv("CORVANE_STATE_DIR");
  unsetenv("HOME");
  EXPECT_EQ(cv::state_dir(), std::filesystem::path(".") / ".config" / "corvane-desktop");
}

// Since an empty state dir leaves paths relative, moving the working directory to root_ puts both
// the prefs file and the log directly under root_.
TEST_F(Paths, EmptyStateDirMeansCurrentDirectory) {
  std::filesystem::current_path(root_);
  setenv("CORVANE_STATE_DIR", "", 1);
  cv::write_prefs(cv::DesktopPrefs{});
  cv::log_line("relative");
  EXPECT_TRUE(std::filesystem::exists(root_ / "desktop.json"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "logs" / "desktop.log"));
}

// The default workspace is HOME/Corvane and gets created; an explicit workspace is returned
// unchanged and not created; with no HOME it becomes "./Corvane".
TEST_F(Paths, WorkspaceDir) {
  cv::DesktopPrefs p;
  EXPECT_EQ(cv::workspace_dir(p), (root_ / "Corvane").string());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Corvane"));
  p.workspace = "";
  EXPECT_EQ(cv::workspace_dir(p), (root_ / "Corvane").string());
  p.workspace = "/no/such/folder";
  EXPECT_EQ(cv::workspace_dir(p), "/no/such/folder");
  EXPECT_FALSE(std::filesystem::exists("/no/such/folder"));
  unsetenv("HOME");
  std::filesystem::current_path(root_);
  EXPECT_EQ(cv::workspace_dir(cv::DesktopPrefs{}), "./Corvane");
}

// Assumes the test binary is named state_tests and sits directly inside install_dir.
TEST_F(Paths, ExecutablePath) {
  auto exe = cv::current_exe_string();
  EXPECT_NE(exe.find("state_tests"), std::string::npos);
  ASSERT_TRUE(cv::install_dir());
  EXPECT_EQ(*cv::install_dir() / "state_tests", std::filesystem::path(exe));
}

// stderr gets a "[corvane] " tag, while the file gets a bracketed stamp of at least ten digits; an
// embedded newline is written through, not split into two stamped lines.
TEST_F(Paths, LogLineAppendsOneStampedLine) {
  testing::internal::CaptureStderr();
  cv::log_line("first");
  cv::log_line("two\nlines");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[corvane] first\n[corvane] two\nlines\n");
  auto text = cv::read_file(root_ / ".config" / "corvane-desktop" / "logs" / "desktop.log");
  ASSERT_TRUE(text);
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\[\d{10,}\] first\n\[\d{10,}\] two\nlines\n)"))) << *text;
}

// A plain file at the state folder path makes the file write fail, yet the stderr copy still
// appears.
TEST_F(Paths, LogLineSurvivesAnUnwritableStateDir) {
  std::filesystem::create_directories(root_ / ".config");
  std::ofstream(root_ / ".config" / "corvane-desktop") << "not a folder";
  testing::internal::CaptureStderr();
  cv::log_line("still printed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[corvane] still printed\n");
}
