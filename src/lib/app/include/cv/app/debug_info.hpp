// The "debug_info" record.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cv/core/json.hpp"

namespace cv::app {

// Where each part of the record comes from. The pending-update check may log
// and remove its marker, and the data directory look-up may log too, so the
// sources are asked in a fixed order: exe path, pending update, data
// directory, workspace.
struct DebugInfoSources {
  std::string version;
  std::function<std::string()> exe_path;
  std::function<std::optional<cv::Json>(const std::string& version)> pending_update;
  std::function<std::string()> data_dir;
  std::function<std::string()> workspace;
};

// Keys in this order: version, dataDir, workspace, exePath, legacyInstalls
// (always empty here), pendingUpdate (the marker or null).
cv::Json debug_info(const DebugInfoSources& sources);

}  // namespace cv::app

namespace cv::app {

// The marker of an installed update that has not taken effect, as its JSON
// record; the check itself removes a marker whose update did take effect and
// logs either way. None when the self-update is not part of the build.
std::optional<cv::Json> pending_update_json(const std::string& version);

// The sources the shell uses: the running executable, the pending-update
// check, the installed unit's data directory (else the default one) and the
// workspace of freshly read preferences.
DebugInfoSources debug_info_sources(std::string version);

}  // namespace cv::app
