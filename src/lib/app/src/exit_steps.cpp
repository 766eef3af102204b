#include "cv/platform/managed.hpp"
#include "cv/platform/tray.hpp"
#include "internal.hpp"

namespace cv::app {

// Runs for the exit request and again for the exit; the second pass finds
// nothing left. Never vetoes the exit. The two locks are taken one after the
// other, never together.
void run_exit_steps() {
  if (auto server = cv::platform::state<cv::service::ServerProcess>()) server->kill_at_exit();
  if (auto keep = cv::platform::state<KeepAwake>()) release_keep_awake(*keep);
  // The tray icon's file lives in the runtime folder, which outlives us.
  cv::platform::remove_tray_icon_files();
}

}  // namespace cv::app
