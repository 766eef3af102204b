// What the page request guard is told about the server the pages hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "cv/app/init_script.hpp"

namespace cv::app {

struct GuardAccess {
  std::uint16_t port = 0;
  std::vector<std::uint32_t> owners;
};

// The port of the pages' address and the owners listening there now, when the
// pages hold a key for it (so the listener passed the owner check a moment
// ago); port 0, letting no local request leave, otherwise.
GuardAccess guard_access(const NodeAccess& node, const std::function<std::vector<std::uint32_t>(std::uint16_t)>& owners);
GuardAccess guard_access(const NodeAccess& node);

// Whether the listener the pages were handed is gone: they hold a port, and
// the listeners there now (none when the table could not be read, which says
// nothing) are none, or include one whose owner was not trusted then.
bool listener_left(const GuardAccess& held, const std::optional<std::vector<std::uint32_t>>& now);

}  // namespace cv::app
