// The dispatcher's table, in registration order.
#include "cv/app/app.hpp"
#include "cv/app/autostart.hpp"
#include "cv/app/init_script.hpp"
#include "cv/app/shell_commands.hpp"
#include "cv/config/app_config.hpp"
#include "cv/core/fs.hpp"
#include "cv/platform/notify.hpp"
#include "cv/platform/window.hpp"
#include "cv/service/reset.hpp"
#include "cv/service/unit.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "internal.hpp"
#include "neighbours.hpp"

namespace cv::app {

void register_commands(cv::Dispatcher& d, AppStates& states) {
  ShellCommandDeps deps;
  deps.version = std::string(cv::config::kVersion);
  deps.keep_awake = states.keep_awake.get();
  deps.notify = [](const std::string& title, const std::string& body) {
    return cv::platform::send_notification(std::string(kProductName), title, body);
  };
  deps.debug = debug_info_sources(deps.version);

  wire_local_files(d, states.server);
  register_settings_commands(d, deps);
  wire_bubble(d);
  register_info_commands(d, deps);
  // The console waits for the reset's answer and applies it itself. Keys
  // taken away (the server stopped, or none came back) reach both running
  // documents without a reload, so a reset called from the task ball still
  // gets its answer; new keys reload the task ball.
  cv::service::register_service_commands(d, *states.server, [](const cv::service::ResetResult& r) {
    hand_to_pages(r, r.admin_key.empty() && r.tenant_key.empty() ? PageReload::none : PageReload::task_ball);
  });
  wire_update(d);
}

}  // namespace cv::app
