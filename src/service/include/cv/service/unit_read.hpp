// A unit as systemd loaded it: taken from the systemd manager on the unit's
// bus, or, when no manager answers, read from the file by systemd 252's rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/service/unit.hpp"

namespace cv::service {

// One ExecStart= command as systemd holds it.
struct UnitCommand {
  std::string path;               // the program systemd runs
  std::vector<std::string> argv;  // argv[0] first; "$" expansions still to do
  bool expand_env = true;         // false with the ":" prefix
  // A "+", "!" or "!!" prefix: the command runs with other credentials than the unit's.
  bool other_credentials = false;
};

struct LoadedUnit {
  std::string load_state = "loaded";
  std::string load_error;  // why, when the state is not "loaded"
  std::vector<UnitCommand> exec_start;
  // As systemd's bus gives it: "" when unset, "~" for the home folder, a
  // leading "!" when a missing folder is allowed.
  std::string working_directory;
  std::vector<std::string> environment;    // "NAME=value" in systemd's order
  std::string log;                         // the StandardOutput=append: file, "" when none
  // What else systemd puts into the program's environment at start.
  std::vector<std::string> manager_environment;                  // the manager's own, "NAME=value"
  std::vector<std::pair<std::string, bool>> environment_files;   // path, whether it may be missing
  std::vector<std::string> unset_environment;                    // "NAME" or "NAME=value"
  std::vector<std::string> pass_environment;                     // names
  // RuntimeDirectory=, StateDirectory=, CacheDirectory=, LogsDirectory=, ConfigurationDirectory=.
  std::vector<std::string> directories[5];
  std::string control_group;  // from the bus: where the running unit's processes are
  // The settings in force that give the service its own view of the files
  // (BindPaths=, ProtectHome=, ...), by name.
  std::vector<std::string> own_view;
};

// The unit file's text read as systemd 252 reads it. `path` is the file's
// path (for %y and %Y).
LoadedUnit read_unit_text(std::string_view text, const fs::path& path, Kind kind);

// The unit file with its drop-ins (unit.d/ and service.d/ "*.conf" in
// systemd's search path) read as systemd 252 loads them.
LoadedUnit read_unit_file(const fs::path& path, Kind kind);
std::vector<fs::path> drop_in_paths(const fs::path& path, Kind kind);

// The unit as the systemd manager on the unit's bus loaded it; none when no
// manager answers there.
std::optional<LoadedUnit> load_from_manager(Kind kind);

// What the shell takes from a loaded unit: the data folder, port, log and
// whether it is the shell's own, after the "$" expansions and the working
// folder that systemd applies at start. A unit systemd did not load gives
// the defaults with `unusable` set.
ServiceDef service_def(const LoadedUnit& unit, const fs::path& path, Kind kind);

// The folder systemd starts the unit's programs in.
std::string start_folder(const LoadedUnit& unit, Kind kind);

// The definition of a running unit from its server process: `argv` as
// /proc/<pid>/cmdline holds it, `cwd` the folder it runs in. Port and data
// folder come from those; the rest from `loaded`.
ServiceDef running_service_def(ServiceDef loaded, const std::vector<std::string>& argv, const std::string& cwd);

// The environment systemd 252 gives the unit's programs at start; none
// (with the reason) where it depends on what cannot be known here.
struct StartEnvironment {
  std::vector<std::string> env;
  std::vector<std::string> unknown;  // names whose value only the manager knows (PassEnvironment=)
  std::vector<std::string> from_unit;  // names the unit's Environment= and EnvironmentFile= set
};
StartEnvironment start_environment(const LoadedUnit& unit, Kind kind);

// The settings that give a service its own view of the files: a unit with one
// of them in force is never read for a folder to wipe.
extern const std::vector<std::string_view> kOwnViewSettings;

// The files an EnvironmentFile= names: its glob's matches in name order.
std::vector<fs::path> environment_file_paths(const fs::path& pattern);

// The text of an EnvironmentFile= as systemd reads it: "NAME=value" lines.
std::vector<std::string> parse_environment_file(std::string_view text);

}  // namespace cv::service
