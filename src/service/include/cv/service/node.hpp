// Bringing the local agent server up: the `LocalNode` record, `ensure`, and
// the server child that the shell runs when no unit serves.
#pragma once

#include <cstdint>
#include <filesystem>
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
  explicit ServerChild(cv::process::Child child) : child_(std::move(child)) {}
  ServerChild(ServerChild&&) noexcept = default;
  ServerChild& operator=(ServerChild&&) noexcept = default;

  int pid() const { return child_.pid(); }
  // SIGKILL and wait; errors are ignored (the process may be gone already).
  void kill_and_reap();
  // True while the process has not ended.
  bool running();

 private:
  cv::process::Child child_;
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

// Managed state: the server child the shell runs, if any.
struct ServerProcess {
  std::mutex mu;
  std::optional<ServerChild> child;

  // Puts a child in; one that was there is killed and reaped, never orphaned.
  void replace(std::optional<ServerChild> next);
  // Takes the child out and kills and reaps it (exit, or before a reset).
  void kill_at_exit();
};

LocalNode ensure(std::string_view workspace);
LocalNode ready_service(ServiceDef def, std::uint16_t port, std::optional<std::string> error);
LocalNode ensure_stopped_state(ServiceDef def, std::optional<std::string> error);
LocalNode spawn_fallback_service(std::string_view workspace, const fs::path& node, const fs::path& entry,
                                 const fs::path& data_dir, std::optional<std::string> error);

// The child's log in the state directory: "logs/corvane-server.log".
fs::path server_log_path();

}  // namespace cv::service
