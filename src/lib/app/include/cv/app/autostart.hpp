// Start at login: the shell's own commands use the window layer's desktop
// entry (cv/platform/autostart.hpp), the same one the pages' plugin uses.
#pragma once

#include <string_view>

#include "cv/platform/autostart.hpp"

namespace cv::app {

inline constexpr std::string_view kProductName = "澜岑AI助手";

using cv::platform::autostart_disable;
using cv::platform::autostart_enable;
using cv::platform::autostart_entry;
using cv::platform::autostart_file;
using cv::platform::autostart_is_enabled;
using cv::platform::autostart_program;
using cv::platform::desktop_exec_value;

}  // namespace cv::app
