/*
 * Decides whether a unit's start is plain enough that its data folder can be taken from the unit
 * alone, and returns the first reason it is not. The checks run in order: the number of commands,
 * credential prefixes, the program name, settings that give the service its own view of files,
 * variables from outside the unit, and finally the --data-dir argument through one_data_dir.
 */
#include "plain_start.hpp"

#include <algorithm>

#include "cv/core/quote.hpp"
#include "folder_proof.hpp"
#include "unit_syntax.hpp"

namespace cv::service {

// Settings under which the service may see files differently from us, so a --data-dir read from
// the unit might not name the folder we see.
const std::vector<std::string_view> kOwnViewSettings = {
    "RootDirectory",   "RootImage",       "BindPaths",        "BindReadOnlyPaths",    "TemporaryFileSystem",
    "PrivateTmp",      "ProtectHome",     "MountImages",      "ExtensionImages",      "ExtensionDirectories",
    "InaccessiblePaths", "DynamicUser"};

namespace detail {

namespace {

// Only the file name is matched, so "/usr/bin/node" and "node" both count but any other name does
// not.
bool is_node_program(const fs::path& program) {
  const std::string name = program.filename().string();
  return name == "node" || name == "nodejs";
}

// A variable the command takes from anywhere but the unit's own settings.
std::optional<std::string> outside_variable(const UnitCommand& c, const StartEnvironment& start) {
  // Without expansion no variable is substituted, so none can come from outside.
  if (!c.expand_env) return std::nullopt;
  for (const auto& word : c.argv)
    for (const auto& name : referenced_names(word))
      if (std::find(start.from_unit.begin(), start.from_unit.end(), name) == start.from_unit.end()) return name;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> why_start_not_plain(const LoadedUnit& unit, const StartEnvironment& start,
                                               const std::vector<std::string>& argv, bool wd_absolute) {
  if (unit.exec_start.size() != 1)
    return "ExecStart= runs " + std::to_string(unit.exec_start.size()) + " commands";
  const UnitCommand& c = unit.exec_start.front();
  if (c.other_credentials) return "ExecStart= has a prefix that changes the user or the privileges";
  if (!is_node_program(c.path)) return "ExecStart= runs " + cv::quoted(c.path) + ", not the node program itself";
  if (!unit.own_view.empty()) {
    std::string names;
    // E.g. own_view {PrivateTmp, ProtectHome} gives "PrivateTmp=, ProtectHome=".
    for (const auto& n : unit.own_view) names += (names.empty() ? "" : ", ") + n + "=";
    return "the service has its own view of the files (" + names + ")";
  }
  if (auto name = outside_variable(c, start))
    return "ExecStart= uses " + *name + ", which neither Environment= nor EnvironmentFile= sets";
  DataDirArg data = one_data_dir(argv);
  if (!data.value) return data.why;
  // one_data_dir never yields an empty value, so front() is valid. A relative value resolves
  // against the working folder, which has a known place only when it is absolute.
  if (data.value->front() != '/' && !wd_absolute)
    return "the relative --data-dir " + cv::quoted(*data.value) + " lies under no absolute WorkingDirectory=";
  return std::nullopt;
}

}  // namespace detail

}  // namespace cv::service
