// The task ball, the self-update and the local files bridge, wired in with
// one call each. A module that is not part of the build is left out: its
// commands then answer "Command <name> not found".
#include "neighbours.hpp"

#include "cv/service/reset.hpp"

#ifdef CV_APP_WITH_LOCAL_FILES
#include "cv/local_files/commands.hpp"
#include "cv/local_files/gtk_dialogs.hpp"
#endif
#ifdef CV_APP_WITH_BUBBLE
#include "cv/bubble/shell.hpp"
#endif
#ifdef CV_APP_WITH_UPDATE
#include <memory>

#include "cv/config/app_config.hpp"
#include "cv/platform/managed.hpp"
#include "cv/update/commands.hpp"
#include "internal.hpp"
#endif

namespace cv::app {

void wire_local_files(cv::Dispatcher& d, std::shared_ptr<cv::service::ServerProcess> server) {
#ifdef CV_APP_WITH_LOCAL_FILES
  static cv::local_files::GtkDialogs dialogs;
  cv::register_local_files_commands(d, dialogs, [server](const std::string& workspace) {
    cv::service::set_workspace(*server, workspace);
  });
#else
  (void)d;
  (void)server;
#endif
}

void wire_bubble(cv::Dispatcher& d) {
#ifdef CV_APP_WITH_BUBBLE
  cv::bubble::register_bubble_commands(d);
#else
  (void)d;
#endif
}

#ifdef CV_APP_WITH_UPDATE
namespace {
std::shared_ptr<cv::PendingUpdate> pending_update_state() {
  static auto state = std::make_shared<cv::PendingUpdate>();
  return state;
}
}  // namespace
#endif

void wire_update(cv::Dispatcher& d) {
#ifdef CV_APP_WITH_UPDATE
  cv::UpdateHooks hooks;
  auto config = cv::config::build_app_configuration();
  if (auto it = config.plugins.find("updater"); it != config.plugins.end()) hooks.updater_entry = it->second;
  hooks.current_version = config.version;
  // The restart goes through the exit steps, and the new process must not
  // hand over to this dying one: the single-instance name goes first.
  hooks.exit_steps_and_release = [] {
    run_exit_steps();
    release_instance_name();
  };
  cv::register_update_commands(d, *pending_update_state(), std::move(hooks));
#else
  (void)d;
#endif
}

void manage_pending_update() {
#ifdef CV_APP_WITH_UPDATE
  cv::platform::manage(pending_update_state());
#endif
}

std::optional<std::string> create_bubble(const std::string& init_script, const cv::DesktopPrefs& prefs) {
#ifdef CV_APP_WITH_BUBBLE
  auto window = cv::bubble::create_bubble(init_script, prefs);
  if (!window) return window.error();
  cv::bubble::remember_frame(cv::bubble::live_frame(*window));
  window->set_event_handler(cv::bubble::bubble_window_event);
  return std::nullopt;
#else
  (void)init_script;
  (void)prefs;
  return std::string("the task ball is not part of this build");
#endif
}

void set_bubble_visible(bool visible) {
#ifdef CV_APP_WITH_BUBBLE
  cv::bubble::set_bubble_visible(visible);
#else
  (void)visible;
#endif
}

}  // namespace cv::app
