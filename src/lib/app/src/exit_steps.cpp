#include <glib-unix.h>
#include <signal.h>

#include "cv/platform/app.hpp"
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

namespace {

gboolean on_end_signal(gpointer) {
  cv::platform::exit_app(0);
  return G_SOURCE_CONTINUE;  // a second signal while leaving finds the exit already under way
}

gboolean on_end_signal_once(gpointer) {
  cv::platform::exit_app(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

void end_on_signals(bool (*came_before)()) {
  // A logout, `kill` or Ctrl+C ends the shell as the tray's Quit does, so the server child and
  // the tray's folder do not outlive it. The handlers only wake the main loop; the steps run there.
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signum, on_end_signal, nullptr);
  // Asked only now, so that no signal falls between the two handlers. The idle runs once the
  // main loop does: after the start under way.
  if (came_before && came_before()) g_idle_add(on_end_signal_once, nullptr);
}

}  // namespace cv::app
