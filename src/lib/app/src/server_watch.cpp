// Watching the server child: one that ends without the shell asking is
// started again as at start-up (cv::service::child_may_have_ended), and the
// pages follow it as after a reset.
//
// The watch is a pidfd on the main loop rather than GLib's child watch: that
// one reaps the pid itself, while the slot in ServerProcess reaps its child
// with waitpid (exit steps, resets). A pidfd only reports the end, so the slot
// stays the one reaper and a pid is never signalled after someone else freed it.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cv/app/init_script.hpp"
#include "cv/app/page_access.hpp"
#include "cv/app/restart_budget.hpp"
#include "cv/core/quote.hpp"
#include "cv/platform/app.hpp"
#include "cv/platform/window.hpp"
#include "cv/service/watch.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "internal.hpp"

namespace cv::app {

void hand_to_pages(const cv::service::ResetResult& access, PageReload reload) {
  std::string script = page_init_script({access.http, access.tenant_key, access.admin_key});
  set_page_script(script);
  // First, so nothing of the running documents reaches the old port once it is no longer ours.
  tell_page_guard({access.http, access.tenant_key, access.admin_key});
  for (const char* label : {"main", "bubble"}) {
    auto w = cv::platform::get_window(label);
    if (!w) continue;
    (void)w->set_init_script(script);
    // Also before a reload: the running document lives on until the new one
    // commits, and its clients must let go of the old keys now.
    (void)w->rerun_init_script();
    const bool ball = std::string_view(label) == "bubble";
    if (reload == PageReload::both || (reload == PageReload::task_ball && ball)) (void)w->reload();
  }
}

namespace {

std::mutex g_guard_mu;
GuardAccess g_guard;  // what the guard was told last

}  // namespace

void tell_page_guard(const NodeAccess& node) {
  const GuardAccess access = guard_access(node);
  {
    std::lock_guard lk(g_guard_mu);
    g_guard = access;
  }
  cv::platform::set_page_access(access.port, access.owners);
}

GuardAccess page_guard_access() {
  std::lock_guard lk(g_guard_mu);
  return g_guard;
}

namespace {

using cv::service::ServerProcess;
using Clock = RestartBudget::Clock;

// Main thread only.
std::shared_ptr<ServerProcess> g_server;
// Asked on the main thread and on a restart's worker.
std::mutex g_budget_mu;
RestartBudget g_budget;

cv::service::ChildWatch child_watch() {
  cv::service::ChildWatch watch;
  watch.server = g_server;
  watch.hand_over = [](const cv::service::ResetResult& access) {
    if (cv::platform::is_main_thread()) {
      hand_to_pages(access, PageReload::both);
      return;
    }
    // Posted in order, before the restart lets a reset go on: a reset's own
    // hand-over always comes after this one.
    (void)cv::platform::post_main([access] {
      try {
        hand_to_pages(access, PageReload::both);
      } catch (...) {
      }
    });
  };
  watch.may_start_again = [] { return may_start_again(Restarted::server_child); };
  watch.workspace = [] { return cv::workspace_dir(cv::read_prefs()); };
  return watch;
}

gboolean on_child_fd(gint, GIOCondition, gpointer) {
  try {
    cv::service::child_may_have_ended(child_watch());
  } catch (const std::exception& e) {
    cv::log_line(std::string("server child watch: ") + e.what());
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void close_fd(gpointer fd) { ::close(GPOINTER_TO_INT(fd)); }

// Main thread: watches the child now in the slot.
void arm() {
  // Opened while the child sits unreaped in the slot, so the pid is still its own.
  const int fd = g_server->open_child_pidfd();
  const int err = errno;
  if (fd < 0 && err == ESRCH) return;  // nothing in the slot (any more)
  if (fd < 0) {
    cv::log_line("server child is not watched: pidfd_open: " + cv::os_error(err));
    return;
  }
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_child_fd, GINT_TO_POINTER(fd), close_fd);
}

}  // namespace

bool may_start_again(Restarted what) {
  std::lock_guard lk(g_budget_mu);
  if (g_budget.note_end(Clock::now())) return true;
  cv::log_line(budget_spent_line(what, g_budget));
  return false;
}

void watch_server_child(std::shared_ptr<ServerProcess> server) {
  g_server = server;
  // Children are put in on the main thread (start-up), on a restart's worker
  // and on a reset's worker.
  server->on_new_child = [] {
    if (cv::platform::is_main_thread()) {
      arm();
    } else {
      (void)cv::platform::post_main(arm);
    }
  };
}

}  // namespace cv::app
