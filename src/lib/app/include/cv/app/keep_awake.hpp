// The keep-awake switch. On Linux holding a guard asks nothing of the system:
// the switch is a remembered flag the pages can show and set.
#pragma once

#include <mutex>
#include <optional>

namespace cv::app {

struct KeepAwakeGuard {};

struct KeepAwake {
  std::mutex mutex;
  std::optional<KeepAwakeGuard> guard;
};

bool get_keep_awake(KeepAwake& state);
// Takes or drops the guard and stores "keep_awake" in desktop.json while the
// lock is held; answers `enabled`.
bool set_keep_awake(KeepAwake& state, bool enabled);
// Exit: drops the guard in memory only, so the saved value survives.
void release_keep_awake(KeepAwake& state);

}  // namespace cv::app
