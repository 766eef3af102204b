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
namespace {

// After a data reset the pages must find the new address and keys when they
// load again, so both views get the new script before the console hears of
// the reset; the task ball reloads with it at once.
void on_node_reset(const cv::service::ResetResult& r) {
  std::string script = page_init_script({r.http, r.tenant_key, r.admin_key});
  set_page_script(script);
  for (const char* label : {"main", "bubble"}) {
    if (auto w = cv::platform::get_window(label)) (void)w->set_init_script(script);
  }
  if (auto bubble = cv::platform::get_window("bubble")) (void)bubble->reload();
}

}  // namespace

void register_commands(cv::Dispatcher& d, AppStates& states) {
  ShellCommandDeps deps;
  deps.version = std::string(cv::config::kVersion);
  deps.keep_awake = states.keep_awake.get();
  deps.notify = [](const std::string& title, const std::string& body) {
    return cv::platform::send_notification(std::string(kProductName), title, body);
  };
  deps.debug = debug_info_sources(deps.version);

  wire_local_files(d);
  register_settings_commands(d, deps);
  wire_bubble(d);
  register_info_commands(d, deps);
  cv::service::register_service_commands(d, *states.server, on_node_reset);
  wire_update(d);
}

}  // namespace cv::app
