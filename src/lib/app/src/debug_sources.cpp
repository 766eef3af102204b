/*
 * Supplies the shell's own sources for the debug record. Each lambda runs only when debug_info
 * calls it, so the unit, data directory and workspace are looked up at that moment.
 */
#include "cv/app/debug_info.hpp"
#include "cv/core/fs.hpp"
#include "cv/service/unit.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"

#ifdef CV_APP_WITH_UPDATE
#include "cv/update/marker.hpp"
#endif

namespace cv::app {

std::optional<cv::Json> pending_update_json(const std::string& version) {
#ifdef CV_APP_WITH_UPDATE
  // Without CV_APP_WITH_UPDATE, or with no unapplied marker, the answer is none.
  if (auto marker = cv::pending_update_not_applied(version)) return cv::marker_json(*marker);
#else
  (void)version;
#endif
  return std::nullopt;
}

DebugInfoSources debug_info_sources(std::string version) {
  DebugInfoSources s;
  s.version = std::move(version);
  s.exe_path = [] { return cv::current_exe_string(); };
  s.pending_update = pending_update_json;
  s.data_dir = [] {
    // A discovered unit's data directory is used; the default one only when discover() finds
    // nothing.
    auto def = cv::service::discover();
    return cv::path_text(def ? def->data_dir : cv::service::default_data_dir());
  };
  s.workspace = [] { return cv::workspace_dir(cv::read_prefs()); };
  return s;
}

}  // namespace cv::app
