/*
 * Holds the keep-awake flag as the presence of an empty guard under the state's mutex. Only
 * set_keep_awake also saves the flag to preferences.
 */
#include "cv/app/keep_awake.hpp"

#include "cv/state/prefs.hpp"

namespace cv::app {

bool get_keep_awake(KeepAwake& state) {
  std::lock_guard lock(state.mutex);
  return state.guard.has_value();
}

bool set_keep_awake(KeepAwake& state, bool enabled) {
  std::lock_guard lock(state.mutex);
  if (enabled) {
    if (!state.guard) state.guard.emplace();
  } else {
    state.guard.reset();
  }
  // Saved even when the guard already matched, still under the lock.
  cv::update_prefs([&](cv::DesktopPrefs& prefs) { prefs.keep_awake = enabled; });
  return enabled;
}

void release_keep_awake(KeepAwake& state) {
  std::lock_guard lock(state.mutex);
  state.guard.reset();
}

}  // namespace cv::app
