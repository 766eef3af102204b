#pragma once
#include <functional>
#include <string>

#include "cv/core/dispatch.hpp"
#include "cv/local_files/dialogs.hpp"

namespace cv {

// Registers "pick_folder", "pick_folder_path", "save_download_file", "clipboard_paths",
// "scan_local_paths" and "read_local_file", all on the async run time. `dialogs` must outlive the
// dispatcher. `set_workspace` is the agent server manager's workspace change.
void register_local_files_commands(Dispatcher& dispatcher, local_files::Dialogs& dialogs,
                                   std::function<void(const std::string&)> set_workspace);

}  // namespace cv
