// Data reset ("reset_node_data") and the workspace change after the folder picker.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "cv/core/dispatch.hpp"
#include "cv/core/json.hpp"
#include "cv/service/node.hpp"

namespace cv::service {

// What the pages hold of the local server: its address, and keys only for a
// server that passed the owner check (else empty). A reset answers with it.
struct ResetResult {
  std::string http;
  std::string admin_key;
  std::string tenant_key;
};
// {"http","adminKey","tenantKey"} in this order.
cv::Json to_json(const ResetResult& r);
// What the pages may hold of `node`: its address and the keys it came back with.
ResetResult access_of(const LocalNode& node);

// Why the wipe refuses `data_dir`: it is "/", the home folder, the workspace
// or the state directory, or an ancestor of one of them (by device and inode,
// so neither links nor bind mounts reach them).
// None when the folder may be wiped.
std::optional<std::string> wipe_refusal(const fs::path& data_dir, std::string_view workspace);
// The same for a folder already opened (`opened` its fstat; null when it is
// not there), named `shown` in the text.
std::optional<std::string> wipe_refusal(const fs::path& shown, const struct stat* opened, std::string_view workspace);

struct WipeOutcome {
  std::size_t removed = 0;
  std::optional<std::string> error;
  std::vector<fs::path> left;  // mount points and what lies on another device
};
// Removes every entry of the data directory except "runtime"; stops at the
// first failure. It works only through descriptors of the folder it opened:
// links are removed, never followed, and no path is resolved again, so a link
// swapped in while it runs cannot lead it out. It never enters a mount point
// (told by mount id, so a bind mount of the same device counts): what lies
// on another mount is left, listed, and named in the error. A folder holding
// neither "admin.json" nor "server-port" as a regular file is not the
// server's: nothing in it is deleted, and the error says so.
WipeOutcome wipe_data_dir(const fs::path& data_dir);
// The same for the folder open at `dir`, named `shown` in the texts.
WipeOutcome wipe_data_dir(int dir, const fs::path& shown);

// `release_child` runs once the wipe is known to go ahead, before anything is
// stopped, with the address the pages hold now: the command stops the shell's
// own child there and takes the keys from the pages. A child started here is
// held by `owner` (the result's `held`).
struct ResetOutcome {
  LocalNode node;
  // The answer's error even when a server came back with keys (the pages get
  // them all the same): the wipe left something or did not run.
  std::optional<std::string> failure;
};
ResetOutcome reset_data(std::string_view workspace, const std::function<void(const std::string&)>& release_child = {},
                     ServerProcess* owner = nullptr);

// Writes the workspace for the unit and restarts it, under the owner's lock
// of resets.
void set_workspace(ServerProcess& owner, std::string_view workspace);

// Registers "reset_node_data" (async). Resets are serialised, and a restart of
// the child in flight is cancelled first (ServerProcess::stop_for_reset).
// `on_reset` gets what the pages are to hold, on the command's worker thread:
// the address without keys once the reset goes ahead, and what runs after it
// before the command answers (keys only for a server that passed the owner
// check). The window layer replaces the page init script there (it may wait
// for the main thread, which never waits for this worker). A refused wipe
// stops nothing and calls it not at all.
void register_service_commands(cv::Dispatcher& dispatcher, ServerProcess& server,
                               std::function<void(const ResetResult&)> on_reset);

}  // namespace cv::service
