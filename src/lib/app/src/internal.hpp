// Shared between the files of the application layer.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cv/app/init_script.hpp"
#include "cv/app/keep_awake.hpp"
#include "cv/app/page_access.hpp"
#include "cv/app/restart_budget.hpp"
#include "cv/core/dispatch.hpp"
#include "cv/platform/result.hpp"
#include "cv/service/node.hpp"
#include "cv/service/reset.hpp"
#include "cv/state/prefs.hpp"

namespace cv::config {
struct AppContext;
}

namespace cv::app {

// The managed states. They are made before the dispatcher so commands can
// hold them; the setup hook fills them and registers them with the window
// layer.
struct AppStates {
  std::shared_ptr<cv::service::ServerProcess> server = std::make_shared<cv::service::ServerProcess>();
  std::shared_ptr<KeepAwake> keep_awake = std::make_shared<KeepAwake>();
};

// The agent server's start-up (a unit probed, maybe a child started: tens of milliseconds, the
// probe's 30 s at worst), begun on a thread of its own before the display is up.
class NodeStart {
 public:
  explicit NodeStart(std::string workspace);
  NodeStart(const NodeStart&) = delete;
  NodeStart& operator=(const NodeStart&) = delete;

  // The server found or started; waits for the thread. Called once.
  cv::service::LocalNode take();
  // On a start-up that fails before the setup hook took the answer: a child it started goes into
  // `server`, so the exit's stop reaches it.
  void hand_over_for_exit(cv::service::ServerProcess& server);

 private:
  std::string workspace_;
  std::future<cv::service::LocalNode> running_;
  bool taken_ = false;
};

// What start-up hands to the setup hook, once.
struct SetupInput {
  std::string version;
  std::string workspace;
  cv::DesktopPrefs prefs;
  bool keep_awake = false;
  NodeStart* node = nullptr;
};

// Every command of the pages, in table order.
void register_commands(cv::Dispatcher& dispatcher, AppStates& states);

cv::platform::Status setup_hook(const SetupInput& input, AppStates& states);

// Gives up the single-instance name (before a restart), through the guard the
// program's front holds.
void release_instance_name();

// The exit steps for both run events: kill our server child, drop keep-awake.
void run_exit_steps();

// SIGTERM, SIGINT and SIGHUP end the application as the tray's Quit does; so does one that came
// before, as `came_before` tells. Main thread, before the main loop runs.
void end_on_signals(bool (*came_before)());

// The tray, with the menu handler; kept alive for the process.
cv::platform::Status build_tray(const cv::DesktopPrefs& prefs);

// Watches each server child put into `server` from now on: one that ends
// without the shell asking is started again and both pages follow it. Main
// thread, before the first child is put in.
void watch_server_child(std::shared_ptr<cv::service::ServerProcess> server);

// Watches the server that serves `http` now. A systemd unit (`unit`, user or
// system): once its ActiveState leaves "active", or the listener the pages
// hold keys for is gone, the pages lose their keys at once, and a server is
// brought back as at start-up, under the child's restart budget. A child that
// lives on without that listener is ended, so restarted as one that ended.
// Main thread.
void watch_server(std::shared_ptr<cv::service::ServerProcess> server, std::string http,
                  std::optional<cv::service::Kind> unit);

// Notes a server's end (or a failed start) against the restart budget, which
// the child and the unit share; false, and logged, when `what` is to stay
// stopped. Any thread.
bool may_start_again(Restarted what);

// How the pages take a new server state (address and keys) in.
enum class PageReload {
  // Both pages load again (a server child ended or was started again).
  both,
  // The task ball loads again; the console takes the new values in its
  // running document, since it waits there for the reset's answer.
  task_ball,
  // Neither page loads again; both take the new values in their running
  // documents (a page that called the reset still gets its answer).
  none,
};
// Main thread or any other: both views get the script for their next load,
// and the pages follow now as `reload` says, so none keeps the address or
// keys it had.
void hand_to_pages(const cv::service::ResetResult& access, PageReload reload);

// Tells the page request guard of every web process which port the pages may reach now: the
// address's, while the pages hold a key for it; none otherwise.
void tell_page_guard(const NodeAccess& node);
// What the guard was told last. Any thread.
GuardAccess page_guard_access();

// The page initialisation script both views run now; replaced after a reset.
void set_page_script(std::string script);
std::string page_script();

// The tray icon, a 32 x 32 RGBA PNG compiled into the program.
const std::vector<unsigned char>& tray_icon_png();

inline constexpr const char* kCompanyName = "Corvane";

}  // namespace cv::app
