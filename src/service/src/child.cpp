// The server child that the shell runs when no unit serves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "cv/core/quote.hpp"
#include "cv/service/node.hpp"
#include "cv/service/probe.hpp"
#include "cv/service/runtime.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "files.hpp"

namespace cv::service {

using namespace detail;

void ServerChild::kill_and_reap(std::string_view why) {
  if (!child_.valid()) return;
  // The whole group first, while the unreaped child still holds its id: what
  // the server started must not write on into a folder being wiped.
  const bool group = child_.signal_group(SIGKILL);
  if (!child_.try_wait() || group)
    cv::log_line("stopping the server child (pid " + std::to_string(child_.pid()) + "): " + std::string(why));
  child_.kill();
  child_.wait();
}

void ServerChild::kill_unreaped(std::string_view why) {
  if (!child_.valid()) return;
  cv::log_line("stopping the server child (pid " + std::to_string(child_.pid()) + "): " + std::string(why));
  (void)child_.signal_group(SIGKILL);
  child_.kill();
}

bool ServerChild::running() { return child_.valid() && !child_.try_wait(); }

std::optional<cv::process::ExitStatus> ServerChild::ended() {
  if (!child_.valid()) return std::nullopt;
  return child_.try_wait();
}

std::string http_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool ServerProcess::swap_in(std::optional<ServerChild> next) {
  std::optional<ServerChild> old = std::move(child_);
  child_.reset();
  bool put = false;
  // After the exit nothing new is kept: `next` is stopped below.
  if (!closed_ && next) {
    child_ = std::move(next);
    next.reset();
    put = true;
  }
  ++generation_;
  // Reaped under the lock: nobody else can signal or wait for these pids.
  if (old) old->kill_and_reap(put ? "a new server takes its place" : "the server is stopped");
  if (next) next->kill_and_reap("the shell is exiting");
  return put;
}

void ServerProcess::replace(std::optional<ServerChild> next) {
  bool put = false;
  {
    std::lock_guard lk(mu_);
    put = swap_in(std::move(next));
  }
  if (put && on_new_child) on_new_child();
}

void ServerProcess::put_in(std::uint64_t held) {
  bool put = false;
  {
    std::lock_guard lk(mu_);
    std::optional<ServerChild> next;
    if (auto it = held_.find(held); it != held_.end()) {
      next = std::move(it->second);
      held_.erase(it);
    }
    put = swap_in(std::move(next));
  }
  if (put && on_new_child) on_new_child();
}

void ServerProcess::stop_all_held(std::string_view why) {
  for (auto& [id, c] : held_) c.kill_and_reap(why);
  held_.clear();
}

void ServerProcess::kill_at_exit() {
  std::lock_guard lk(mu_);
  closed_ = true;
  ++generation_;
  if (child_) {
    child_->kill_and_reap("the shell is exiting");
    child_.reset();
  }
  stop_all_held("the shell is exiting");
}

void ServerProcess::stop_for_reset() {
  std::unique_lock lk(mu_);
  ++generation_;
  if (child_) {
    child_->kill_and_reap("a reset stops the server");
    child_.reset();
  }
  // Only a restart's children are held now (resets are serialised); it sees
  // them stopped and gives up.
  stop_all_held("a reset stops the server");
  // A restart polls the generation between its probes, so this wait is short.
  restart_done_.wait(lk, [this] { return !restarting_; });
}

std::unique_lock<std::mutex> ServerProcess::exclusive() { return std::unique_lock(exclusive_); }
std::unique_lock<std::mutex> ServerProcess::try_exclusive() { return std::unique_lock(exclusive_, std::try_to_lock); }

std::optional<int> ServerProcess::child_pid() {
  std::lock_guard lk(mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

std::optional<int> ServerProcess::running_child_pid() {
  std::lock_guard lk(mu_);
  if (!child_ || !child_->running()) return std::nullopt;
  return child_->pid();
}

bool ServerProcess::end_running_child(std::string_view http, std::string_view why) {
  std::lock_guard lk(mu_);
  // Under the lock, which every reap takes: the pid is still the child's own.
  if (!child_ || child_->http() != http || !child_->running()) return false;
  child_->kill_unreaped(why);
  return true;
}

int ServerProcess::open_child_pidfd() {
  std::lock_guard lk(mu_);
  if (!child_) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, child_->pid(), 0));
}

std::uint64_t ServerProcess::hold(ServerChild c) {
  std::lock_guard lk(mu_);
  if (closed_) {
    c.kill_and_reap("the shell is exiting");
    return 0;
  }
  const std::uint64_t id = next_held_++;
  held_.emplace(id, std::move(c));
  return id;
}

ServerProcess::HeldState ServerProcess::held_state(std::uint64_t held) {
  std::lock_guard lk(mu_);
  auto it = held_.find(held);
  if (it == held_.end()) return {true, std::nullopt};
  return {false, it->second.ended()};
}

void ServerProcess::stop_held(std::uint64_t held, std::string_view why) {
  std::lock_guard lk(mu_);
  if (auto it = held_.find(held); it != held_.end()) {
    it->second.kill_and_reap(why);
    held_.erase(it);
  }
}

std::optional<ServerProcess::Ended> ServerProcess::take_ended() {
  std::lock_guard lk(mu_);
  if (!child_) return std::nullopt;
  auto status = child_->ended();
  if (!status) return std::nullopt;
  Ended out{child_->pid(), *status, child_->data_dir(), child_->http(), generation_};
  child_.reset();
  return out;
}

std::optional<ServerProcess::Restart> ServerProcess::begin_restart(std::uint64_t generation) {
  std::lock_guard lk(mu_);
  if (closed_ || child_ || restarting_ || generation_ != generation) return std::nullopt;
  restarting_ = true;
  return Restart(this);
}

void ServerProcess::end_restart() {
  {
    std::lock_guard lk(mu_);
    restarting_ = false;
  }
  restart_done_.notify_all();
}

bool ServerProcess::current(std::uint64_t generation) {
  std::lock_guard lk(mu_);
  return !closed_ && generation_ == generation;
}

bool ServerProcess::adopt(std::uint64_t held, std::uint64_t generation) {
  bool put = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || child_ || generation_ != generation) return false;
    if (auto it = held_.find(held); it != held_.end()) {
      child_ = std::move(it->second);
      held_.erase(it);
      ++generation_;
      put = true;
    }
  }
  if (put && on_new_child) on_new_child();
  return true;
}

fs::path server_log_path() { return cv::state_dir() / "logs" / "corvane-server.log"; }

namespace {

// The child being started, whoever holds it: the owner, or this start.
class Starting {
 public:
  Starting(ServerProcess* owner, ServerChild child) : owner_(owner) {
    if (owner_) held_ = owner_->hold(std::move(child));
    else own_.emplace(std::move(child));
  }
  // Stopped by the owner (the exit, or a reset that cancelled the restart).
  bool taken() { return owner_ && (!held_ || owner_->held_state(held_).stopped); }
  std::optional<cv::process::ExitStatus> ended() {
    return owner_ ? (held_ ? owner_->held_state(held_).ended : std::nullopt) : own_->ended();
  }
  void stop(std::string_view why) {
    if (owner_) owner_->stop_held(held_, why);
    else own_->kill_and_reap(why);
  }
  void hand_to(LocalNode& out) {
    if (owner_) out.held = held_;
    else out.child = std::move(own_);
  }

 private:
  ServerProcess* owner_;
  std::uint64_t held_ = 0;
  std::optional<ServerChild> own_;
};

constexpr std::uint16_t kLastPort = kDefaultPort + 20;

}  // namespace

LocalNode spawn_fallback_service(std::string_view workspace, const fs::path& node, const fs::path& entry,
                                 const fs::path& data_dir, std::optional<std::string> error,
                                 bool stop_when_ended, const std::function<bool()>& cancelled,
                                 ServerProcess* owner) {
  const fs::path log = server_log_path();
  std::string reason;

  auto port = resolve_port_from(data_dir, kDefaultPort);
  if (!port) reason = "no free port in 8787..=8807 (all in use)";
  // Each round starts one child on `port`; a child that could not bind its
  // port (it ended, and another listener holds the port) makes the next round
  // start one on the next free port.
  while (port) {
    std::string tenant = read_tenant_key(data_dir).value_or("");
    if (tenant.empty()) tenant = new_key();
    std::string admin = read_admin_key(data_dir).value_or("");
    if (admin.empty()) admin = env_nonempty().value_or("");
    if (admin.empty()) admin = new_key();

    // A data directory the server made itself would get the umask (0755),
    // and with it the keys it writes there.
    create_private_dir(data_dir);
    create_dirs(log.parent_path());
    std::error_code ec;
    if (fs::exists(log, ec)) fs::rename(log, fs::path(log.native() + ".old"), ec);

    cv::process::Env env = cv::process::current_env();
    cv::process::env_set(env, "HOST", "127.0.0.1");
    cv::process::env_set(env, "PORT", std::to_string(*port));
    cv::process::env_set(env, "TENANT_ID", "desktop");
    cv::process::env_set(env, "TENANT_API_KEY", tenant);
    cv::process::env_set(env, "ADMIN_API_KEY", admin);
    cv::process::env_set(env, "NODE_MODE", "desktop");
    cv::process::env_set(env, "DATA_DIR", data_dir.native());
    cv::process::env_set(env, "WORKSPACE", workspace);
    cv::process::env_set(env, "CORVANE_EXIT_WITH_PARENT", "1");
    cv::process::env_set(env, "CORVANE_PARENT_PID", std::to_string(::getpid()));

    // The server may print its keys; its log stays private to the user.
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd >= 0) ::fchmod(log_fd, 0600);
    cv::process::SpawnOptions opts;
    opts.argv = {node.native(), entry.native()};
    opts.env = std::move(env);
    opts.in = cv::process::Stdio::null_device();
    opts.out = log_fd >= 0 ? cv::process::Stdio::to_fd(log_fd) : cv::process::Stdio::null_device();
    opts.err = opts.out;
    // A group of its own, so stopping the server ends what it started too.
    opts.new_process_group = true;
    auto res = cv::process::spawn(opts);
    if (log_fd >= 0) ::close(log_fd);
    if (!res.child) {
      reason = "spawn " + cv::quoted(node.native()) + ": " + cv::os_error(res.error);
      break;
    }
    const std::string http = http_url(*port);
    Starting started(owner, ServerChild(std::move(*res.child), data_dir, http));
    std::optional<cv::process::ExitStatus> ended;
    bool healthy = false, gave_up = false;
    for (int i = 0; i < 30; ++i) {
      // Only the child started here: whatever else answers on some other
      // port (a server another start left, a stranger) is not it.
      if (serves_with_key(*port, data_dir, false, admin)) {
        healthy = true;
        break;
      }
      if (started.taken() || (cancelled && cancelled())) {
        gave_up = true;
        break;
      }
      if (auto end = started.ended(); end && (stop_when_ended || !listener_owners(*port).empty())) {
        ended = end;
        break;
      }
      pause(std::chrono::seconds(1));
    }
    if (healthy) {
      LocalNode out;
      out.http = http;
      out.data_dir = data_dir;
      // probe() passed this listener; the key is judged with the file it comes from.
      out.admin_key = admin_key_for(*port, false, read_admin_file(data_dir)).value_or("");
      out.tenant_key = read_tenant_key(data_dir).value_or("");
      out.error = std::move(error);
      started.hand_to(out);
      cv::log_line("local node ready (shell child): " + out.http + " data_dir=" + cv::quoted(data_dir.native()) +
                   " log=" + cv::quoted(log.native()));
      return out;
    }
    // Nobody would own it any more; never leave it running on its own.
    started.stop("it did not become the server");
    reason = gave_up ? "the server was started or stopped elsewhere meanwhile"
             : ended ? "managed server ended while starting: " + ended->text()
                     : "managed server did not become healthy";
    if (!ended || gave_up || listener_owners(*port).empty()) break;
    // Another listener took the port between the search and the child's bind.
    cv::log_line("managed server could not bind 127.0.0.1:" + std::to_string(*port) + " (" + ended->text() +
                 ") — trying the next free port");
    const std::uint16_t after = *port;
    port = after < kLastPort ? resolve_port_from(data_dir, static_cast<std::uint16_t>(after + 1)) : std::nullopt;
    if (port && *port > kLastPort) port.reset();
    if (!port) reason = "no free port in 8787..=8807 (all in use)";
  }

  if (!error) error = reason;
  cv::log_line("managed server failed to start: " + reason + " (see " + cv::quoted(log.native()) + ")");
  LocalNode out;
  const std::uint16_t at = read_server_port(data_dir).value_or(kDefaultPort);
  out.http = http_url(at);
  out.data_dir = data_dir;
  // The pages send the keys to that URL: only to a listener of ours.
  if (auto admin = admin_key_for(at, false, read_admin_file(data_dir)); !admin) {
    cv::log_line("keys withheld from the pages: " + listener_refusal(at));
  } else {
    out.admin_key = std::move(*admin);
    out.tenant_key = read_tenant_key(data_dir).value_or("");
  }
  out.error = std::move(error);
  return out;
}

LocalNode restart_fallback_service(ServerProcess& owner, std::string_view workspace, const fs::path& data_dir,
                                   const std::function<bool()>& cancelled) {
  const SidecarPaths sc = sidecar_paths();
  return spawn_fallback_service(workspace, sc.node, sc.entry, data_dir, std::nullopt, true, cancelled, &owner);
}

}  // namespace cv::service
