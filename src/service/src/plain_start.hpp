// Which units a reset may read for their folder without seeing their server:
// only those whose start leaves nothing to guess.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cv/service/unit_read.hpp"

namespace cv::service::detail {

// Why the start of `unit` is not plain, or none when it is: one ExecStart=
// that runs the node program itself, with the unit's credentials, one
// non-empty --data-dir that is absolute or lies under an absolute
// WorkingDirectory=, variables only from Environment= and EnvironmentFile=,
// and no setting that gives the service its own view of the files. `argv`
// is that command's arguments as systemd expands them; `wd_absolute` tells
// whether the unit sets an absolute WorkingDirectory=.
std::optional<std::string> why_start_not_plain(const LoadedUnit& unit, const StartEnvironment& start,
                                               const std::vector<std::string>& argv, bool wd_absolute);

}  // namespace cv::service::detail
