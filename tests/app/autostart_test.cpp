#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cv/app/autostart.hpp"
#include "cv/core/fs.hpp"
#include "cv/state/paths.hpp"
#include "env_fixture.hpp"

namespace {

using namespace cv::app;

TEST(AutostartEntry, ExactBytesForAPlainPath) {
  EXPECT_EQ(autostart_entry("澜岑AI助手", "/opt/corvane/corvane-desktop"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=澜岑AI助手\n"
            "Comment=澜岑AI助手startup script\nExec=/opt/corvane/corvane-desktop \n"
            "StartupNotify=false\nTerminal=false");
}

// Reads the Exec value back the way a desktop does: key-file string escapes
// first, then the shell-like quoting of the argument list.
std::string exec_program_as_launched(const std::string& entry) {
  g_autoptr(GKeyFile) kf = g_key_file_new();
  g_autoptr(GError) err = nullptr;
  if (!g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, &err))
    return "<bad key file: " + std::string(err->message) + ">";
  g_autofree char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
  if (!exec) return "<no Exec>";
  g_auto(GStrv) argv = nullptr;
  int argc = 0;
  if (!g_shell_parse_argv(exec, &argc, &argv, &err)) return "<unparsable Exec: " + std::string(exec) + ">";
  if (argc != 1) return "<" + std::to_string(argc) + " arguments>";
  // "%%" is the field-code escape for a literal "%".
  std::string program = argv[0];
  std::string out;
  for (size_t i = 0; i < program.size(); ++i) {
    out += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  return out;
}

TEST(AutostartEntry, ReservedCharactersAreQuotedSoTheSameFileRuns) {
  struct Case {
    std::string program;
    std::string exec_value;
  };
  const Case cases[] = {
      {"/usr/bin/corvane-desktop", "/usr/bin/corvane-desktop"},
      {"/home/u/My Apps/corvane", "\"/home/u/My Apps/corvane\""},
      {"/home/u/a;rm -rf ~/x", "\"/home/u/a;rm -rf ~/x\""},
      {"/opt/$HOME/`id`/c", "\"/opt/\\\\$HOME/\\\\`id\\\\`/c\""},
      {"/opt/q\"uote/c", "\"/opt/q\\\\\"uote/c\""},
      {"/opt/back\\slash/c", "\"/opt/back\\\\\\\\slash/c\""},
      {"/opt/100%/c", "/opt/100%%/c"},
      {"/opt/new\nline/c", "\"/opt/new\\nline/c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_value(c.program), c.exec_value) << c.program;
    EXPECT_EQ(exec_program_as_launched(autostart_entry("X", c.program)), c.program);
  }
}

class AutostartFile : public TempHome {};

TEST_F(AutostartFile, EnableWritesTheRunningExecutableAndDisableRemovesIt) {
  auto file = home_ / ".config" / "autostart" / "澜岑AI助手.desktop";
  EXPECT_EQ(autostart_file(kProductName), file);
  EXPECT_EQ(autostart_is_enabled(kProductName), false);

  EXPECT_EQ(autostart_enable(kProductName), std::nullopt);
  EXPECT_EQ(cv::read_file(file), autostart_entry(kProductName, cv::current_exe_string()));
  EXPECT_EQ(autostart_is_enabled(kProductName), true);

  // Re-enabling rewrites an entry that names an older path.
  {
    std::ofstream(file) << autostart_entry(kProductName, "/old/place/corvane-desktop");
  }
  EXPECT_EQ(autostart_enable(kProductName), std::nullopt);
  EXPECT_EQ(cv::read_file(file), autostart_entry(kProductName, cv::current_exe_string()));

  EXPECT_EQ(autostart_disable(kProductName), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(autostart_disable(kProductName), std::nullopt);
}

TEST_F(AutostartFile, AppImagePathWinsOverTheExecutable) {
  setenv("APPIMAGE", "/home/u/Apps/Corvane 0.3.23.AppImage", 1);
  EXPECT_EQ(autostart_enable(kProductName), std::nullopt);
  EXPECT_EQ(cv::read_file(autostart_file(kProductName)),
            autostart_entry(kProductName, "/home/u/Apps/Corvane 0.3.23.AppImage"));
}

TEST_F(AutostartFile, UnwritableFolderIsAnError) {
  std::filesystem::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config" / "autostart") << "not a folder";
  auto err = autostart_enable(kProductName);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("(os error "), std::string::npos) << *err;
  EXPECT_EQ(autostart_is_enabled(kProductName).value_or(false), false);
}

}  // namespace
