// A unit as systemd loaded it: taken from the systemd manager on the unit's
// bus, or, when no manager answers, read from the file by systemd 252's rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv/service/unit.hpp"

namespace cv::service {

// One ExecStart= command as systemd holds it.
struct UnitCommand {
  std::string path;               // the program systemd runs
  std::vector<std::string> argv;  // argv[0] first; "$" expansions still to do
  bool expand_env = true;         // false with the ":" prefix
  std::size_t line = 0;           // the unit file's line; 0 from the bus
};

struct LoadedUnit {
  std::string load_state = "loaded";
  std::string load_error;  // why, when the state is not "loaded"
  std::vector<UnitCommand> exec_start;
  // As systemd's bus gives it: "" when unset, "~" for the home folder, a
  // leading "!" when a missing folder is allowed.
  std::string working_directory;
  std::size_t working_directory_line = 0;  // 0 from the bus
  std::vector<std::string> environment;    // "NAME=value" in systemd's order
  std::string log;                         // the StandardOutput=append: file, "" when none
};

// The unit file's text read as systemd 252 reads it. `path` is the file's
// path (for %y and %Y).
LoadedUnit read_unit_text(std::string_view text, const fs::path& path, Kind kind);

// The unit as the systemd manager on the unit's bus loaded it; none when no
// manager answers there.
std::optional<LoadedUnit> load_from_manager(Kind kind);

// What the shell takes from a loaded unit: the data folder, port, log and
// whether it is the shell's own, after the "$" expansions and the working
// folder that systemd applies at start. A unit systemd did not load gives
// the defaults with `unusable` set.
ServiceDef service_def(const LoadedUnit& unit, const fs::path& path, Kind kind);

}  // namespace cv::service
