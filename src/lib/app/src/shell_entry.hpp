// The one call from the program's thin front into the shell module.
//
// The front (GLib/GIO only) reads the preferences, takes the single-instance
// name and, as the primary instance, loads the module, which holds GTK,
// WebKit and everything else. The guard and its bus connection stay in the
// front; the module reaches them only through the functions below, never
// through a copy of its own.
#pragma once

#include <string>

#include "cv/state/prefs.hpp"

namespace cv::app {

// Bumped whenever ShellEntry changes, so a front and a module of different builds refuse each other.
inline constexpr unsigned kShellEntryVersion = 2;

struct ShellEntry {
  unsigned version = kShellEntryVersion;
  int argc = 0;
  char** argv = nullptr;
  const cv::DesktopPrefs* prefs = nullptr;
  const std::string* workspace = nullptr;
  // Routes every later launch to `handler` (main thread). Launches that came
  // in before it was set are delivered to it at once, in order.
  void (*set_second_launch_handler)(void (*handler)()) = nullptr;
  // Gives up the single-instance name the front owns.
  void (*release_single_instance)() = nullptr;
  // True once SIGTERM, SIGINT or SIGHUP came in since the process started; the front notes them
  // until the module handles them itself.
  bool (*end_requested)() = nullptr;
};

}  // namespace cv::app

// The module's file name, looked up in the executable's folder.
#define CV_SHELL_MODULE_FILE "libcorvane-desktop-shell.so"
// Returns the process's exit status.
#define CV_SHELL_ENTRY_SYMBOL "corvane_shell_main"
extern "C" int corvane_shell_main(const cv::app::ShellEntry* entry);
