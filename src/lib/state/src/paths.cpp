/*
 * Resolves the app's directories from the environment and from the running executable. An
 * environment value that is unset or not valid UTF-8 counts as absent. The default workspace is a
 * folder under home, created on demand.
 */
#include "cv/state/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "cv/core/fs.hpp"
#include "cv/core/utf8.hpp"
#include "cv/state/prefs.hpp"

namespace cv {

static std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Falling back on invalid text keeps every path returned from here valid UTF-8.
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_dir() {
  auto home = env_text("HOME");
  // Without a usable HOME, paths start at the current directory, so state then lives under
  // "./.config".
  return home ? std::filesystem::path(*home) : std::filesystem::path(".");
}

std::filesystem::path state_dir() {
  // CORVANE_STATE_DIR, when set and valid, replaces the whole default path.
  if (auto dir = env_text("CORVANE_STATE_DIR")) return std::filesystem::path(*dir);
  return home_dir() / ".config" / "corvane-desktop";
}

std::string workspace_dir(const DesktopPrefs& prefs) {
  // An empty stored workspace counts as unset.
  if (prefs.workspace && !prefs.workspace->empty()) return *prefs.workspace;
  std::filesystem::path dir = home_dir() / "Corvane";
  std::error_code ec;
  // Creation errors are ignored: the path is returned whether or not the folder exists.
  std::filesystem::create_directories(dir, ec);
  return path_text(dir);
}

static std::optional<std::filesystem::path> exe_path() {
  std::error_code ec;
  // /proc/self/exe links to the running binary on Linux; any error, or an empty target, gives
  // none.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> install_dir() {
  auto exe = exe_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::string current_exe_string() {
  auto exe = exe_path();
  return exe ? path_text(*exe) : std::string();
}

}  // namespace cv
