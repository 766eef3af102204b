// The server child that the shell runs when no unit serves.
#include <fcntl.h>
#include <sys/stat.h>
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

void ServerChild::kill_and_reap() {
  if (!child_.valid()) return;
  child_.kill();
  child_.wait();
}

bool ServerChild::running() { return child_.valid() && !child_.try_wait(); }

std::optional<cv::process::ExitStatus> ServerChild::ended() {
  if (!child_.valid()) return std::nullopt;
  return child_.try_wait();
}

std::string http_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

void ServerProcess::replace(std::optional<ServerChild> next) {
  std::optional<ServerChild> old;
  bool put = false;
  {
    std::lock_guard lk(mu);
    old = std::move(child);
    child.reset();
    // After the exit nothing new is kept: `next` is stopped below.
    if (!closed_ && next) {
      child = std::move(next);
      next.reset();
      put = true;
    }
    ++generation_;
  }
  if (old) old->kill_and_reap();
  if (next) next->kill_and_reap();
  if (put && on_new_child) on_new_child();
}

void ServerProcess::kill_at_exit() {
  std::lock_guard lk(mu);
  closed_ = true;
  ++generation_;
  if (child) {
    child->kill_and_reap();
    child.reset();
  }
}

void ServerProcess::stop_for_reset() {
  std::unique_lock lk(mu);
  ++generation_;
  if (child) {
    child->kill_and_reap();
    child.reset();
  }
  // A restart polls the generation between its probes, so this wait is short.
  restart_done_.wait(lk, [this] { return !restarting_; });
}

std::optional<ServerProcess::Ended> ServerProcess::take_ended() {
  std::lock_guard lk(mu);
  if (!child) return std::nullopt;
  auto status = child->ended();
  if (!status) return std::nullopt;
  Ended out{child->pid(), *status, child->data_dir(), child->http(), generation_};
  child.reset();
  return out;
}

bool ServerProcess::begin_restart(std::uint64_t generation) {
  std::lock_guard lk(mu);
  if (closed_ || child || restarting_ || generation_ != generation) return false;
  restarting_ = true;
  return true;
}

void ServerProcess::end_restart() {
  {
    std::lock_guard lk(mu);
    restarting_ = false;
  }
  restart_done_.notify_all();
}

bool ServerProcess::current(std::uint64_t generation) {
  std::lock_guard lk(mu);
  return !closed_ && generation_ == generation;
}

bool ServerProcess::adopt(std::optional<ServerChild>& next, std::uint64_t generation) {
  bool put = false;
  {
    std::lock_guard lk(mu);
    if (closed_ || child || generation_ != generation) return false;
    if (next) {
      child = std::move(next);
      next.reset();
      ++generation_;
      put = true;
    }
  }
  if (put && on_new_child) on_new_child();
  return true;
}

fs::path server_log_path() { return cv::state_dir() / "logs" / "corvane-server.log"; }

LocalNode spawn_fallback_service(std::string_view workspace, const fs::path& node, const fs::path& entry,
                                 const fs::path& data_dir, std::optional<std::string> error,
                                 bool stop_when_ended, const std::function<bool()>& cancelled) {
  const fs::path log = server_log_path();
  std::string reason;
  std::optional<cv::process::Child> started;

  auto port = resolve_port_from(data_dir, kDefaultPort);
  if (!port) {
    reason = "no free port in 8787..=8807 (all in use)";
  } else {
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
    auto res = cv::process::spawn(opts);
    if (log_fd >= 0) ::close(log_fd);
    if (!res.child) {
      reason = "spawn " + cv::quoted(node.native()) + ": " + cv::os_error(res.error);
    } else {
      started = std::move(res.child);
      std::optional<std::uint16_t> healthy;
      std::optional<cv::process::ExitStatus> ended;
      bool gave_up = false;
      for (int i = 0; i < 30; ++i) {
        // Only the child started here: whatever else answers on some other
        // port (a server another start left, a stranger) is not it.
        if (serves_with_key(*port, data_dir, false, admin)) {
          healthy = *port;
          break;
        }
        if (stop_when_ended && (ended = started->try_wait())) break;
        if (cancelled && cancelled()) {
          gave_up = true;
          break;
        }
        pause(std::chrono::seconds(1));
      }
      if (healthy) {
        LocalNode out;
        out.http = http_url(*healthy);
        out.data_dir = data_dir;
        // probe() passed this listener; the key is judged with the file it comes from.
        out.admin_key = admin_key_for(*healthy, false, read_admin_file(data_dir)).value_or("");
        out.tenant_key = read_tenant_key(data_dir).value_or("");
        out.error = std::move(error);
        out.child.emplace(std::move(*started), data_dir, out.http);
        cv::log_line("local node ready (shell child): " + out.http + " data_dir=" + cv::quoted(data_dir.native()) +
                     " log=" + cv::quoted(log.native()));
        return out;
      }
      reason = gave_up ? "the server was started or stopped elsewhere meanwhile"
               : ended ? "managed server ended while starting: " + ended->text()
                       : "managed server did not become healthy";
      // Nobody would own it any more; never leave it running on its own.
      started->kill();
      started->wait();
    }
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

LocalNode restart_fallback_service(std::string_view workspace, const fs::path& data_dir,
                                   const std::function<bool()>& cancelled) {
  const SidecarPaths sc = sidecar_paths();
  return spawn_fallback_service(workspace, sc.node, sc.entry, data_dir, std::nullopt, true, cancelled);
}

}  // namespace cv::service
