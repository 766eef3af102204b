#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace cv {

struct DesktopPrefs;

// The per-user state directory: $CORVANE_STATE_DIR when set (even empty), else
// $HOME/.config/corvane-desktop ("." for an unset HOME). Not created here.
std::filesystem::path state_dir();

// $HOME when set and valid UTF-8, else ".".
std::filesystem::path home_dir();

// The effective workspace: the preference when set and non-empty, else $HOME/Corvane, created on
// demand.
std::string workspace_dir(const DesktopPrefs& prefs);

// The folder of the running executable; none when it cannot be determined.
std::optional<std::filesystem::path> install_dir();

// The running executable's path as text ("" when it cannot be determined).
std::string current_exe_string();

}  // namespace cv
