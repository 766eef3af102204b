#pragma once
// The update commands: "check_for_update", "download_update", "clear_pending_update",
// "install_update", and the managed state they share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cv/core/dispatch.hpp"
#include "cv/core/json.hpp"
#include "cv/update/download.hpp"
#include "cv/update/updater.hpp"

namespace cv {

// Managed state: the version being downloaded, a generation counter that "clear_pending_update"
// raises, and the verified package ready to install; each part behind its own mutex. Lock order:
// `downloading` before `generation`; `ready` is never held with another part.
struct PendingUpdate {
  std::mutex downloading_mutex;
  std::optional<std::string> downloading;
  std::mutex generation_mutex;
  std::uint64_t generation = 0;
  std::mutex ready_mutex;
  std::optional<std::pair<std::string, update_download::SealedPackage>> ready;  // version, verified bytes
};

// What the commands need from the application.
struct UpdateHooks {
  // The configuration's "updater" plugin entry ({"endpoints": [...], "pubkey": "..."}); null when
  // the configuration has none.
  Json updater_entry;
  // The running version, the configuration's version text.
  std::string current_version = "0.3.23";
  // Runs the exit steps and releases the single-instance name; called right before the restart
  // into the installed file.
  std::function<void()> exit_steps_and_release;
  // Sends an event to every window; cv::shell::emit_all when unset.
  std::function<void(std::string_view event, const Json& payload)> emit;
  // Replaces the process with the installed file; by default updater::restart_into with
  // `exit_steps_and_release`, and on an exec failure the process ends. Tests may set it.
  std::function<void(const std::filesystem::path& exe)> restart;
  update_download::NetLimits limits;
  // The monotonic clock of the progress throttle.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How long "install_update" waits for a running download of its version, and how often it looks.
  std::chrono::milliseconds install_wait_limit{600'000};
  std::chrono::milliseconds install_wait_step{50};
};

// The JSON payload of "cv://update-progress".
Json update_progress(std::string_view version, std::string_view phase, std::uint64_t downloaded,
                     std::optional<std::uint64_t> total);

// Passes at most one progress report per 100 ms (the first always passes; dropped, not delayed).
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressThrottle(Clock now = {});
  bool pass();

 private:
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The download request for an offer, with the configured public key.
update_download::Result<update_download::PackageSpec> package_spec(const UpdateHooks& hooks,
                                                                   const updater::UpdateOffer& offer);

// The cache folder: "update" in the state directory.
std::filesystem::path update_cache_dir();

Reply check_for_update(const UpdateHooks& hooks);
Reply download_update(const UpdateHooks& hooks, PendingUpdate& pending);
Reply clear_pending_update(PendingUpdate& pending);
// On success the process restarts and nothing is answered (a test restart hook that returns gets
// null).
Reply install_update(const UpdateHooks& hooks, PendingUpdate& pending);

// Registers "check_for_update", "download_update", "install_update" (async) and
// "clear_pending_update" (main thread). `pending` must outlive the dispatcher.
void register_update_commands(Dispatcher& dispatcher, PendingUpdate& pending, UpdateHooks hooks);

}  // namespace cv
