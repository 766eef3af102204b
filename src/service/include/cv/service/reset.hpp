// Data reset ("reset_node_data") and the workspace change after the folder picker.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cv/core/dispatch.hpp"
#include "cv/core/json.hpp"
#include "cv/service/node.hpp"

namespace cv::service {

struct ResetResult {
  std::string http;
  std::string admin_key;
  std::string tenant_key;
};
// {"http","adminKey","tenantKey"} in this order.
cv::Json to_json(const ResetResult& r);

// Why the wipe refuses `data_dir`: it is "/", the home folder, the workspace
// or the state directory, or an ancestor of one of them (links resolved).
// None when the folder may be wiped.
std::optional<std::string> wipe_refusal(const fs::path& data_dir, std::string_view workspace);

struct WipeOutcome {
  std::size_t removed = 0;
  std::optional<std::string> error;
};
// Removes every entry of the data directory except "runtime"; stops at the
// first failure. Links are removed, never followed. A folder holding none of
// the server's own entries ("admin.json", "server-port", "tenants") is not the
// server's: nothing in it is deleted, and the error says so.
WipeOutcome wipe_data_dir(const fs::path& data_dir);

// `release_child` runs once the wipe is known to go ahead, before anything is
// stopped: the command kills the shell's own child there.
LocalNode reset_data(std::string_view workspace, const std::function<void()>& release_child = {});

void set_workspace(std::string_view workspace);

// Registers "reset_node_data" (async). Resets are serialised. After a reset
// that yields an admin key, `on_reset` runs on the command's worker thread
// before the command answers: the window layer replaces the page init script
// there (it may wait for the main thread, which never waits for this worker).
void register_service_commands(cv::Dispatcher& dispatcher, ServerProcess& server,
                               std::function<void(const ResetResult&)> on_reset);

}  // namespace cv::service
