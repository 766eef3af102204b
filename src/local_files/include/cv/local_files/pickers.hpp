#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cv/local_files/dialogs.hpp"
#include "cv/local_files/result.hpp"

namespace cv::local_files {

inline constexpr const char* kWriteFailedPrefix = "写入失败：";
// What follows kWriteFailedPrefix when the chosen path is not a file that can be replaced.
inline constexpr const char* kTargetNotRegular = "目标不是普通文件（管道、设备或文件夹），未写入";
inline constexpr const char* kTargetIsLink = "目标是符号链接，未写入";
// A suggested name holding NUL cannot name a file: no part of it is offered.
inline constexpr const char* kNameHoldsNul = "文件名包含空字符（NUL），无法保存";

using SetWorkspace = std::function<void(const std::string& workspace)>;

// Blocks the calling worker (never the main thread) until the dialog answers. Cancel, and a
// dialog that was dropped unanswered, give none.
std::optional<std::string> wait_folder_dialog(Dialogs& dialogs);
std::optional<std::string> wait_save_dialog(Dialogs& dialogs, const std::string& suggested_name);

// The chosen folder as text; it also becomes "workspace" in "desktop.json" and is handed to
// `set_workspace`, whose return the answer waits for.
std::optional<std::string> pick_folder(Dialogs& dialogs, const SetWorkspace& set_workspace);

// The chosen folder as text; nothing is stored.
std::optional<std::string> pick_folder_path(Dialogs& dialogs);

// Only the last component of a suggested name, so a page cannot point the dialog elsewhere.
std::string suggested_file_name(std::string_view name);

// Decodes first (no dialog on bad input), then asks where to save and writes the bytes there.
// None when cancelled. Only a regular file is created or replaced: a link, a pipe or a device
// chosen in the dialog is refused and left untouched.
Result<std::optional<std::string>> save_download_file(Dialogs& dialogs, std::string_view name,
                                                      std::string_view base64);

}  // namespace cv::local_files
