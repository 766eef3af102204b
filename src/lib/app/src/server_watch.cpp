// Watching the server child: one that ends without the shell asking is
// started again as at start-up, and the pages follow it as after a reset.
//
// The watch is a pidfd on the main loop rather than GLib's child watch: that
// one reaps the pid itself, while the slot in ServerProcess reaps its child
// with waitpid (exit steps, resets). A pidfd only reports the end, so the slot
// stays the one reaper and a pid is never signalled after someone else freed it.
#include <glib-unix.h>
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cv/app/init_script.hpp"
#include "cv/app/restart_budget.hpp"
#include "cv/core/quote.hpp"
#include "cv/platform/app.hpp"
#include "cv/platform/window.hpp"
#include "cv/service/node.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "internal.hpp"

namespace cv::app {
namespace {

using cv::service::LocalNode;
using cv::service::ServerChild;
using cv::service::ServerProcess;
using Clock = RestartBudget::Clock;

// Main thread only.
std::shared_ptr<ServerProcess> g_server;
RestartBudget g_budget;

std::string seconds_text(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

// Both views get the script for their next load and both pages load again
// now, so no page keeps the address or keys it had.
void hand_to_pages(const NodeAccess& access) {
  std::string script = page_init_script(access);
  set_page_script(script);
  for (const char* label : {"main", "bubble"}) {
    if (auto w = cv::platform::get_window(label)) {
      (void)w->set_init_script(script);
      (void)w->reload();
    }
  }
}

// A restarted server on its way to the main thread. Whatever drops it without
// taking the child in (the loop ended, a reset came first) stops the child.
struct Restarted {
  LocalNode node;
  ServerProcess::Ended ended;
  Clock::time_point ended_at;
  Restarted() = default;
  Restarted(const Restarted&) = delete;
  Restarted& operator=(const Restarted&) = delete;
  ~Restarted() {
    if (node.child) node.child->kill_and_reap();
  }
};

void start_again(ServerProcess::Ended ended, Clock::time_point ended_at);

// Notes an end (or a failed start); false, and logged, when the child is to
// stay stopped.
bool may_start_again(Clock::time_point now) {
  if (g_budget.note_end(now)) return true;
  cv::log_line("server child ended or failed to start " + std::to_string(g_budget.limit()) + " times within " +
               seconds_text(g_budget.window()) + " — not starting it again");
  return false;
}

void take_over(ServerProcess& server, Restarted& r) {
  const bool started = r.node.child.has_value();
  if (!server.adopt(r.node.child, r.ended.generation)) {
    // A reset or the exit has decided about the server meanwhile; the pages
    // follow that one.
    if (r.node.child) {
      cv::log_line("a server was started or stopped meanwhile — stopping the restarted child");
      r.node.child->kill_and_reap();
      r.node.child.reset();
    }
    return;
  }
  if (started) {
    cv::log_line("server child restarted: " + r.node.http + " (" + seconds_text(Clock::now() - r.ended_at) +
                 " after the previous one ended) — reloading the pages");
    hand_to_pages({r.node.http, r.node.tenant_key, r.node.admin_key});
    return;
  }
  // Most often its port was taken between the search and the listen; the
  // next search passes over it.
  cv::log_line("server child restart failed: " + r.node.error.value_or("no server"));
  if (may_start_again(Clock::now())) {
    start_again(std::move(r.ended), r.ended_at);
    return;
  }
  // What start-up's failure gives: the keys only to a listener of ours.
  hand_to_pages({r.node.http, r.node.tenant_key, r.node.admin_key});
}

// Worker: the start-up's probing may take 30 s and must not hold the windows.
void restart(std::shared_ptr<ServerProcess> server, ServerProcess::Ended ended, Clock::time_point ended_at) {
  auto r = std::make_shared<Restarted>();
  r->ended_at = ended_at;
  try {
    r->node = cv::service::restart_fallback_service(cv::workspace_dir(cv::read_prefs()), ended.data_dir);
  } catch (const std::exception& e) {
    r->node = LocalNode{};
    r->node.http = ended.http;
    r->node.error = e.what();
  }
  r->ended = std::move(ended);
  // When the loop has ended the closure is dropped here, and the child with it.
  (void)cv::platform::post_main([server, r] {
    try {
      take_over(*server, *r);
    } catch (const std::exception& e) {
      cv::log_line(std::string("server child restart failed: ") + e.what());
    } catch (...) {
    }
  });
}

void start_again(ServerProcess::Ended ended, Clock::time_point ended_at) {
  cv::log_line("starting the server child again");
  std::thread(restart, g_server, std::move(ended), ended_at).detach();
}

void child_ended() {
  auto ended = g_server->take_ended();
  if (!ended) return;  // the shell stopped or replaced it itself, or it still runs
  const Clock::time_point now = Clock::now();
  // The port is free now: whoever takes it next must not get the keys.
  cv::log_line("server child (pid " + std::to_string(ended->pid) + ") ended: " + ended->status.text() +
               " — the pages hold no key until a new server answers");
  hand_to_pages({ended->http, "", ""});
  if (may_start_again(now)) start_again(std::move(*ended), now);
}

gboolean on_child_fd(gint, GIOCondition, gpointer) {
  try {
    child_ended();
  } catch (const std::exception& e) {
    cv::log_line(std::string("server child watch: ") + e.what());
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void close_fd(gpointer fd) { ::close(GPOINTER_TO_INT(fd)); }

// Main thread: watches the child now in the slot.
void arm() {
  int fd = -1;
  int err = 0;
  {
    std::lock_guard lk(g_server->mu);
    if (!g_server->child) return;
    // Opened while the child sits unreaped in the slot, so the pid is still its own.
    fd = static_cast<int>(::syscall(SYS_pidfd_open, g_server->child->pid(), 0));
    err = errno;
  }
  if (fd < 0) {
    cv::log_line("server child is not watched: pidfd_open: " + cv::os_error(err));
    return;
  }
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_child_fd, GINT_TO_POINTER(fd), close_fd);
}

}  // namespace

void watch_server_child(std::shared_ptr<ServerProcess> server) {
  g_server = server;
  // Children are put in on the main thread (start-up, a restart) and on a
  // reset's worker.
  server->on_new_child = [] {
    if (cv::platform::is_main_thread()) {
      arm();
    } else {
      (void)cv::platform::post_main(arm);
    }
  };
}

}  // namespace cv::app
