#pragma once
// The pending-update marker "pending-update.json": tells at the next start whether an installed
// update took effect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cv/core/json.hpp"

namespace cv {

struct PendingUpdateMarker {
  std::string version;
  std::string exe;
  std::uint64_t at = 0;

  bool operator==(const PendingUpdateMarker&) const = default;
};

// {"version", "exe", "at"} in this order ("debug_info" writes it compactly as "pendingUpdate").
Json marker_json(const PendingUpdateMarker& marker);

// The exact file text: two-space indentation, no final line feed.
std::string marker_file_text(const PendingUpdateMarker& marker);

// Reads a marker file's text: an object with the three keys (any order, others ignored) or an
// array [version, exe, at]; none when unreadable.
std::optional<PendingUpdateMarker> parse_marker(std::string_view text);

// Writes the marker for `version`, with the running executable and the time now. Failures are
// logged only.
void record_pending_update(std::string_view version);

// Removes the marker; failures are ignored.
void clear_pending_update_marker();

// The marker while the running version is older than its version (logged each time); otherwise
// removes the file, logs "update applied: ..." and answers nothing. Called at start and by
// "debug_info" (on a worker).
std::optional<PendingUpdateMarker> pending_update_not_applied(std::string_view current_version);

// `install_dir` written for logs: None, or Some("<path>").
std::string install_dir_debug();

}  // namespace cv
