// Debounced saving of the ball's position: a burst of positions gives one write of the last one,
// off the main thread, once they have settled.
#include <chrono>

#include "cv/bubble/bubble.hpp"

namespace cv::bubble {

namespace {
constexpr auto kSaverTick = std::chrono::milliseconds(120);
constexpr std::int64_t kQuietMs = 350;
}  // namespace

void Bubble::schedule_position_save(std::int32_t x, std::int32_t y) {
  {
    std::lock_guard lock(pending_mu_);
    pending_ = std::make_pair(x, y);
  }
  TimePoint now = timers_.now();
  {
    std::lock_guard lock(changed_mu_);
    changed_at_ = now;
  }
  if (!saver_running_.exchange(true)) {
    timers_.after(kSaverTick, [this] { position_saver_tick(); });
  }
}

void Bubble::position_saver_tick() {
  bool quiet;
  {
    std::lock_guard lock(changed_mu_);
    quiet = changed_at_ && elapsed_ms(*changed_at_, timers_.now()) >= kQuietMs;
  }
  if (!quiet) {
    timers_.after(kSaverTick, [this] { position_saver_tick(); });
    return;
  }
  {
    // Held across the write, so a new position waits for it instead of racing it.
    std::lock_guard lock(pending_mu_);
    if (auto pos = std::exchange(pending_, std::nullopt)) {
      update_prefs([pos](DesktopPrefs& p) {
        p.bubble_x = pos->first;
        p.bubble_y = pos->second;
      });
    }
  }
  saver_running_.store(false);
  bool more;
  {
    std::lock_guard lock(pending_mu_);
    more = pending_.has_value();
  }
  // A position queued after the store above started a saver of its own; only one may go on.
  if (more && !saver_running_.exchange(true)) {
    timers_.after(kSaverTick, [this] { position_saver_tick(); });
  }
}

}  // namespace cv::bubble
