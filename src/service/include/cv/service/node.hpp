// Bringing the local agent server up: the `LocalNode` record, `ensure`, and
// the server child that the shell runs when no unit serves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cv/core/process.hpp"
#include "cv/service/unit.hpp"

namespace cv::service {

// The shell's own server child. Move-only; dropping the handle does not stop
// the process, so owners call kill_and_reap() when they let go of it.
class ServerChild {
 public:
  explicit ServerChild(cv::process::Child child, fs::path data_dir = {}, std::string http = {})
      : child_(std::move(child)), data_dir_(std::move(data_dir)), http_(std::move(http)) {}
  ServerChild(ServerChild&&) noexcept = default;
  ServerChild& operator=(ServerChild&&) noexcept = default;

  int pid() const { return child_.pid(); }
  // The data directory the server was started with (a restart uses it again).
  const fs::path& data_dir() const { return data_dir_; }
  // The address the pages were given for it.
  const std::string& http() const { return http_; }
  // SIGKILL and wait; errors are ignored (the process may be gone already).
  void kill_and_reap();
  // True while the process has not ended.
  bool running();
  // Reaps the process when it has ended: how it ended; none while it runs.
  std::optional<cv::process::ExitStatus> ended();

 private:
  cv::process::Child child_;
  fs::path data_dir_;
  std::string http_;
};

struct LocalNode {
  std::string http;  // "http://127.0.0.1:" and the port
  fs::path data_dir;
  std::string admin_key;   // empty when none
  std::string tenant_key;  // empty when none
  std::optional<std::string> error;
  std::optional<ServerChild> child;
};

std::string http_url(std::uint16_t port);

// Managed state: the server child the shell runs, if any, and the one owner
// of starting and stopping it.
//
// The child is reaped only here, under `mu` (kill_and_reap, or take_ended once
// it has ended on its own), so a watcher can look at the slot without racing a
// second waitpid for the same pid. A reset and a restart after a child's end
// never run at once: both go by the slot's generation under `mu`, and a reset
// waits until a restart in flight has given up and stopped its child.
struct ServerProcess {
  std::mutex mu;
  std::optional<ServerChild> child;

  // Puts a child in; one that was there is killed and reaped, never orphaned.
  // After the exit, `next` is stopped instead.
  void replace(std::optional<ServerChild> next);
  // Takes the child out and kills and reaps it (exit). No child is taken in
  // after it, and a restart in flight gives up.
  void kill_at_exit();
  // Before a reset stops or wipes anything: a restart in flight is told to
  // give up, the child in the slot is killed and reaped, and this returns once
  // no restart runs any more and its child, if it had one, is stopped too.
  void stop_for_reset();

  // Runs (on the calling thread, outside the lock) each time replace() or
  // adopt() has put a child in, so it can be watched. Set before the first replace().
  std::function<void()> on_new_child;

  // A child that ended without the shell asking, taken out of the slot.
  struct Ended {
    int pid = 0;
    cv::process::ExitStatus status;
    fs::path data_dir;
    std::string http;
    std::uint64_t generation = 0;  // the slot's generation when it was taken
  };
  // Takes the child out when it has ended; none while it runs or when the
  // slot is empty.
  std::optional<Ended> take_ended();

  // A restart after `generation`'s child ended: begin_restart() is false when
  // a reset, the exit or another child came since (then nothing is started);
  // otherwise end_restart() must follow once its child was taken in or stopped.
  bool begin_restart(std::uint64_t generation);
  void end_restart();
  // True while nothing was put in or stopped since `generation`: a restart
  // still starting polls it and gives up as soon as it turns false.
  bool current(std::uint64_t generation);
  // True when nothing was put in or stopped since `generation` (no reset, no
  // exit meanwhile): then `next`, if any, is taken in. Otherwise `next` stays
  // with the caller, who stops it.
  bool adopt(std::optional<ServerChild>& next, std::uint64_t generation);

 private:
  std::uint64_t generation_ = 0;  // counts replace(), stop_for_reset() and kill_at_exit()
  bool closed_ = false;
  bool restarting_ = false;
  std::condition_variable restart_done_;
};

LocalNode ensure(std::string_view workspace);
LocalNode ready_service(ServiceDef def, std::uint16_t port, std::optional<std::string> error);
LocalNode ensure_stopped_state(ServiceDef def, std::optional<std::string> error);
// Only the child started here counts as healthy: its own port, its owner
// checked, and it accepts the admin key it was started with.
// `stop_when_ended`: stop probing as soon as the child has ended (a restart
// whose port was taken meanwhile, or a reset's child that died, fails at once
// instead of after 30 probes). `cancelled`, asked before each wait: give up
// and stop the child.
LocalNode spawn_fallback_service(std::string_view workspace, const fs::path& node, const fs::path& entry,
                                 const fs::path& data_dir, std::optional<std::string> error,
                                 bool stop_when_ended = false, const std::function<bool()>& cancelled = {});

// Starts the server child again after one ended on its own, as start-up's
// fallback does (port search, owner check); blocks for up to 30 probes, less
// when the new child ends while starting or `cancelled` turns true.
LocalNode restart_fallback_service(std::string_view workspace, const fs::path& data_dir,
                                   const std::function<bool()>& cancelled = {});

// The child's log in the state directory: "logs/corvane-server.log".
fs::path server_log_path();

}  // namespace cv::service
