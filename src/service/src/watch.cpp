#include "cv/service/watch.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "cv/state/log.hpp"

namespace cv::service {
namespace {

using Clock = std::chrono::steady_clock;

// Worker: the start-up's probing may take 30 s. Holds the restart until it
// returns, so a reset waits for it and sees its child stopped.
void restart(ChildWatch watch, ServerProcess::Ended ended, Clock::time_point ended_at, ServerProcess::Restart) {
  ServerProcess& server = *watch.server;
  const std::uint64_t generation = ended.generation;
  auto cancelled = [&server, generation] { return !server.current(generation); };
  while (true) {
    LocalNode node;
    try {
      node = restart_fallback_service(server, watch.workspace(), ended.data_dir, cancelled);
    } catch (const std::exception& e) {
      node = LocalNode{};
      node.http = ended.http;
      node.error = e.what();
    }
    const bool started = node.held != 0;
    if (!server.adopt(node.held, generation)) {
      // A reset or the exit decided about the server meanwhile; the pages follow that one.
      if (started) {
        cv::log_line("a server was started or stopped meanwhile — stopping the restarted child");
        server.stop_held(node.held, "a restart that came too late");
      }
      return;
    }
    if (started) {
      cv::log_line("server child restarted: " + node.http + " (" + seconds_text(Clock::now() - ended_at) +
                   " after the previous one ended) — reloading the pages");
      watch.hand_over(access_of(node));
      return;
    }
    // A port taken before the child could bind it was passed over by the
    // start itself; what failed here counts against the budget.
    cv::log_line("server child restart failed: " + node.error.value_or("no server"));
    if (!watch.may_start_again()) {
      // What start-up's failure gives: the keys only to a listener of ours.
      watch.hand_over(access_of(node));
      return;
    }
    cv::log_line("starting the server child again");
  }
}

}  // namespace

void child_may_have_ended(const ChildWatch& watch) {
  auto ended = watch.server->take_ended();
  if (!ended) return;  // the shell stopped or replaced it itself, or it still runs
  const Clock::time_point now = Clock::now();
  // The port is free now: whoever takes it next must not get the keys.
  cv::log_line("server child (pid " + std::to_string(ended->pid) + ") ended: " + ended->status.text() +
               " — the pages hold no key until a new server answers");
  watch.hand_over({ended->http, "", ""});
  if (!watch.may_start_again()) return;
  // A reset may have come first: then it owns the server, and nothing starts here.
  auto restarting = watch.server->begin_restart(ended->generation);
  if (!restarting) return;
  cv::log_line("starting the server child again");
  // A thread that cannot start drops the restart with the lambda.
  std::thread([watch, ended = std::move(*ended), now, token = std::move(*restarting)]() mutable {
    try {
      restart(std::move(watch), std::move(ended), now, std::move(token));
    } catch (const std::exception& e) {
      cv::log_line(std::string("server child restart failed: ") + e.what());
    } catch (...) {
    }
  }).detach();
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace cv::service
