#pragma once
// The path plugin's rules on text alone (POSIX rules, no file-system access), with the bounds a
// page's arguments must keep. Display-free: callable without GTK or a window.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv/core/json.hpp"

namespace cv::platform::path_rules {

// No path the system accepts is longer (PATH_MAX): a longer argument names nothing.
inline constexpr std::size_t kMaxPathBytes = 4096;
// A path of kMaxPathBytes has fewer components than this; more entries to join name nothing.
inline constexpr std::size_t kMaxJoinEntries = 4096;

// Collapses repeated slashes, drops "." and resolves ".." against the part before it; ".." above
// the root stays at the root, ".." at the start of a relative path is kept. An empty result is ".".
std::string normalize(std::string_view path);

// The non-empty entries joined with "/", normalized.
std::string join(const std::vector<std::string>& paths);

// Later absolute entries replace what came before; relative ones go on from `cwd`. Normalized.
std::string resolve(const std::vector<std::string>& paths, std::string_view cwd);

// The last component, trailing slashes ignored; none for "" and "/".
std::optional<std::string> last_component(std::string_view path);

std::string dirname(std::string_view path);

// The extension without its dot; a leading dot (".profile") starts a name, not an extension.
std::optional<std::string> extname(std::string_view path);

// The bounds, checked on the call's JSON before anything is copied or split. Each answers the
// error text for an argument out of bounds, or none. A value of another JSON type passes here:
// the argument's own type check reports it.
std::optional<std::string> check_path(const Json& value, std::string_view key, std::string_view command);
std::optional<std::string> check_paths(const Json& value, std::string_view key, std::string_view command);

}  // namespace cv::platform::path_rules
