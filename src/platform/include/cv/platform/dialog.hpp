#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Native file dialogs. A request returns at once; the dialog is shown through the main loop and
// the callback runs once, on the main thread, with the chosen path or none (cancelled). When no
// dialog can be shown the callback is dropped uncalled. Any thread.
namespace cv::platform {

using DialogCallback = std::function<void(std::optional<std::filesystem::path>)>;

// A folder picker with no title, starting folder, filter or parent.
void pick_folder(DialogCallback callback);

// A save dialog proposing `suggested_name`; it asks before overwriting an existing file.
void save_file(const std::string& suggested_name, DialogCallback callback);

}  // namespace cv::platform
