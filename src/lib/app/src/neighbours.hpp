// What the shell uses of the task ball, the self-update and the local files
// bridge. Each is wired in neighbours.cpp with one call into its module.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cv/core/dispatch.hpp"
#include "cv/core/json.hpp"
#include "cv/service/node.hpp"
#include "cv/state/prefs.hpp"

namespace cv::app {

// "pick_folder" ... "read_local_file"; a new workspace restarts the unit
// through `server`, the one owner of the agent server.
void wire_local_files(cv::Dispatcher& d, std::shared_ptr<cv::service::ServerProcess> server);
// "start_window_drag" ... "bubble_drag".
void wire_bubble(cv::Dispatcher& d);
// "check_for_update", "download_update", "clear_pending_update", "install_update".
void wire_update(cv::Dispatcher& d);

// Registers the self-update's managed state.
void manage_pending_update();

// Creates the window "bubble" with its event handling; the error text when
// it cannot be created.
std::optional<std::string> create_bubble(const std::string& init_script, const cv::DesktopPrefs& prefs);
// Shows or hides the task ball and stores "bubble_visible".
void set_bubble_visible(bool visible);

}  // namespace cv::app
