#pragma once
#include <string>

#include "cv/core/dispatch.hpp"

namespace cv {

// The shell commands that need nothing but the preferences and the configured version:
// "get_workspace", "attention_request_permission" and "app_version".
void register_basic_commands(Dispatcher& dispatcher, std::string version);

}  // namespace cv
