/*
 * Builds the "debug_info" JSON record, calling each set source once. An unset source counts as an
 * empty string, or as no marker for the pending update.
 */
#include "cv/app/debug_info.hpp"

#include "cv/core/utf8.hpp"

namespace cv::app {

cv::Json debug_info(const DebugInfoSources& src) {
  std::string exe = src.exe_path ? src.exe_path() : std::string();
  std::optional<cv::Json> pending = src.pending_update ? src.pending_update(src.version) : std::nullopt;
  std::string data_dir = src.data_dir ? cv::lossy_utf8(src.data_dir()) : std::string();
  std::string workspace = src.workspace ? src.workspace() : std::string();

  cv::Json out = cv::Json::object();
  out["version"] = src.version;
  out["dataDir"] = data_dir;
  out["workspace"] = workspace;
  out["exePath"] = exe;
  out["legacyInstalls"] = cv::Json::array();
  // A missing marker is written as JSON null, so the key is always present.
  out["pendingUpdate"] = pending ? *pending : cv::Json(nullptr);
  return out;
}

}  // namespace cv::app
