// The shell's own small commands: workspace, autostart, keep-awake,
// notifications, version and diagnostics. All but "debug_info" run on the
// main thread.
#pragma once

#include <functional>
#include <string>

#include "cv/app/debug_info.hpp"
#include "cv/app/keep_awake.hpp"
#include "cv/core/dispatch.hpp"

namespace cv::app {

struct ShellCommandDeps {
  // The configuration's version text ("app_version", "debug_info").
  std::string version;
  KeepAwake* keep_awake = nullptr;
  // Hands a notification to the desktop's service; false when refused. An
  // empty body means "title only".
  std::function<bool(const std::string& title, const std::string& body)> notify;
  // Sources of "debug_info"; its `version` is taken from `version` above.
  DebugInfoSources debug;
};

// "get_workspace", "get_autostart", "set_autostart", "get_keep_awake",
// "set_keep_awake", in this order.
void register_settings_commands(cv::Dispatcher& d, const ShellCommandDeps& deps);
// "attention_request_permission", "notify_attention", "app_version",
// "debug_info", in this order.
void register_info_commands(cv::Dispatcher& d, const ShellCommandDeps& deps);

bool get_autostart();
bool set_autostart(bool enabled);

}  // namespace cv::app
