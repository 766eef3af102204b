// Bringing the local agent server up: the `LocalNode` record, `ensure`, and
// the server child that the shell runs when no unit serves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // SIGKILL and wait; errors are ignored (the process may be gone already). A child still running
  // is named in the log with `why`, so every signal the shell sends a server can be traced.
  void kill_and_reap(std::string_view why);
  // SIGKILL without the wait: its end is then told and reaped as one the
  // shell did not ask for, so it is started again.
  void kill_unreaped(std::string_view why);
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
  // A child started for an owner (a reset's, a restart's): it stays with the
  // owner, which `held` names (ServerProcess::hold); 0 when none.
  std::uint64_t held = 0;
  // The kind of the unit that serves, when a unit does (the shell then watches it).
  std::optional<Kind> unit;
};

std::string http_url(std::uint16_t port);

// The one owner of the server children the shell runs: the child in the slot,
// and every child being started for a reset or a restart, from its spawn
// until it is reaped. The exit stops them all, in whatever state.
//
// Children are reaped only here, under the owner's lock (kill and reap, or
// take_ended once one has ended on its own), so no pid is signalled after it
// was freed, and a watcher never races a second waitpid. A reset and a restart
// after a child's end never run at once: both go by the slot's generation
// under the lock, and a reset stops the restart's child and waits until the
// restart has given up.
class ServerProcess {
 public:
  // Puts a child in; one that was there is killed and reaped, never orphaned.
  // After the exit, `next` is stopped instead.
  void replace(std::optional<ServerChild> next);
  // Stops the child in the slot and every child being started (exit). No
  // child is taken in after it, and a restart in flight gives up.
  void kill_at_exit();
  // Before a reset stops or wipes anything: a restart in flight is told to
  // give up and its child is stopped, the child in the slot is killed and
  // reaped, and this returns once no restart runs any more.
  void stop_for_reset();

  // Resets and workspace changes take this first: one at a time.
  std::unique_lock<std::mutex> exclusive();
  // The same, only when free now: not owning it means one is under way.
  std::unique_lock<std::mutex> try_exclusive();

  // The process id of the child in the slot; none when the slot is empty.
  std::optional<int> child_pid();
  // The same while that child runs; none once it has ended.
  std::optional<int> running_child_pid();
  // Ends the child in the slot when it still runs and serves `http`: a server
  // that let go of its listener and lives on is restarted as one that ended.
  // False when the slot holds no such child.
  bool end_running_child(std::string_view http, std::string_view why);
  // A pidfd of the child in the slot, opened while it is still unreaped, so
  // the pid is its own; -1 (errno set) when the slot is empty or it fails.
  int open_child_pidfd();

  // Runs (on the calling thread, outside the lock) each time a child was put
  // in, so it can be watched. Set before the first replace().
  std::function<void()> on_new_child;

  // A child being started: the owner holds it from its spawn on. 0 when the
  // exit came first; then it was stopped at once.
  std::uint64_t hold(ServerChild child);
  // How a held child is: `stopped` when the owner stopped it (the exit, or a
  // reset that cancelled its restart); else its end, none while it runs.
  struct HeldState {
    bool stopped = false;
    std::optional<cv::process::ExitStatus> ended;
  };
  HeldState held_state(std::uint64_t held);
  // Kills and reaps a held child (a start that failed or was cancelled).
  void stop_held(std::uint64_t held, std::string_view why);
  // A reset's result: `held` (0: none) goes into the slot as replace() does.
  void put_in(std::uint64_t held);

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

  // A restart under way: while it lives no other restart begins, and a reset
  // waits for it to end. It ends when the restart's child was taken in or
  // stopped, or the restart gave up.
  class Restart {
   public:
    Restart(Restart&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Restart(const Restart&) = delete;
    Restart& operator=(const Restart&) = delete;
    Restart& operator=(Restart&&) = delete;
    ~Restart() {
      if (owner_) owner_->end_restart();
    }

   private:
    friend class ServerProcess;
    explicit Restart(ServerProcess* owner) : owner_(owner) {}
    ServerProcess* owner_;
  };
  // A restart after `generation`'s child ended; none when a reset, the exit,
  // another child or another restart came since (then nothing is started).
  std::optional<Restart> begin_restart(std::uint64_t generation);
  // True while nothing was put in or stopped since `generation`: a restart
  // still starting polls it and gives up as soon as it turns false.
  bool current(std::uint64_t generation);
  // True when nothing was put in or stopped since `generation` (no reset, no
  // exit meanwhile): then the held child, if any, is taken in. Otherwise it
  // stays held, and the caller stops it.
  bool adopt(std::uint64_t held, std::uint64_t generation);

 private:
  void end_restart();
  // Under mu_: kills and reaps every held child.
  void stop_all_held(std::string_view why);
  // Under mu_: `next` (or nothing) goes into the slot, whose child is
  // stopped; true when a child was put in.
  bool swap_in(std::optional<ServerChild> next);

  std::mutex mu_;
  std::optional<ServerChild> child_;
  std::map<std::uint64_t, ServerChild> held_;
  std::uint64_t next_held_ = 1;
  std::uint64_t generation_ = 0;  // counts children put in, stop_for_reset() and kill_at_exit()
  bool closed_ = false;
  bool restarting_ = false;
  std::condition_variable restart_done_;
  std::mutex exclusive_;
};

LocalNode ensure(std::string_view workspace);
// `data_dir_text`: how the log names the folder when def.data_dir is only a
// path to reach it (a descriptor's), not one the user would recognise.
LocalNode ready_service(ServiceDef def, std::uint16_t port, std::optional<std::string> error,
                        std::optional<std::string> data_dir_text = std::nullopt);
LocalNode ensure_stopped_state(ServiceDef def, std::optional<std::string> error);
// Only the child started here counts as healthy: its own port, its owner
// checked, and it accepts the admin key it was started with. A child that
// ends while its port is held by another listener could not bind it: the
// next free port is tried.
// `owner`: the child is held by it from its spawn (the result's `held`);
// without one the result's `child` has it. `stop_when_ended`: stop probing as
// soon as the child has ended (a reset's child that died fails at once
// instead of after 30 probes). `cancelled`, asked before each wait: give up
// and stop the child.
LocalNode spawn_fallback_service(std::string_view workspace, const fs::path& node, const fs::path& entry,
                                 const fs::path& data_dir, std::optional<std::string> error,
                                 bool stop_when_ended = false, const std::function<bool()>& cancelled = {},
                                 ServerProcess* owner = nullptr);

// Starts the server child again after one ended on its own, as start-up's
// fallback does (port search, owner check), held by `owner`; blocks for up to
// 30 probes, less when the new child ends while starting or `cancelled` turns
// true.
LocalNode restart_fallback_service(ServerProcess& owner, std::string_view workspace, const fs::path& data_dir,
                                   const std::function<bool()>& cancelled = {});

// The child's log in the state directory: "logs/corvane-server.log".
fs::path server_log_path();

}  // namespace cv::service
