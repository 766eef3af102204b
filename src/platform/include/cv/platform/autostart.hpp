// Start at login: a desktop entry in ~/.config/autostart named after the
// product. The entry counts as enabled exactly while its file exists.
//
// Display-free and GTK-free: the shell's own autostart commands and the
// pages' autostart plugin both go through these functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::platform {

// The Exec= value for a program path with no arguments. A plain path stays
// as it is; a path with a character the Desktop Entry format reserves is
// quoted, so the launcher runs exactly that file.
std::string desktop_exec_value(std::string_view program);

// The whole entry file, lines joined by "\n" with none after the last.
std::string autostart_entry(std::string_view name, std::string_view program);

// $HOME/.config/autostart/<name>.desktop ("." stands for an unset HOME).
std::filesystem::path autostart_file(std::string_view name);

// The program the entry should start: the AppImage file when running from
// one, else the running executable. Empty when neither can be told.
std::string autostart_program();

// Writes the entry for autostart_program(); an error text on failure.
std::optional<std::string> autostart_enable(std::string_view name);
// Deletes the entry; an error text on failure (a missing file is no error).
std::optional<std::string> autostart_disable(std::string_view name);
// Whether the entry file exists; nullopt when that cannot be told.
std::optional<bool> autostart_is_enabled(std::string_view name);

}  // namespace cv::platform
