/*
 * Pure string path helpers in POSIX style that never touch the filesystem, plus length checks on
 * path arguments of commands. split drops empty segments, so repeated and trailing slashes vanish.
 * normalize, join and resolve build on it, and last_component and extname read its final segment.
 * dirname works on the raw string instead.
 */
#include "cv/platform/path_rules.hpp"

namespace cv::platform::path_rules {
namespace {

// The loop runs until start passes the end, so the segment after the last slash is kept. "/a//b/"
// gives {"a", "b"}, and "" gives none.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string bad_arg(std::string_view key, std::string_view command, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

}  // namespace

// ".." removes the previous real segment. With nothing to remove, it is kept at the head of a
// relative path and dropped at the root. "a/../../b" becomes "../b", "/../x" becomes "/x", and ""
// becomes ".".
std::string normalize(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '/';
    joined += out[i];
  }
  return joined.empty() ? "." : joined;
}

// Empty entries are skipped before normalizing: {"/a", "", "b"} gives "/a/b", and all-empty input
// gives ".".
std::string join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

// An absolute entry discards everything before it. {"a", "/b", "c"} with cwd "/w" runs "/w/a",
// then "/b", then "/b/c".
std::string resolve(const std::vector<std::string>& paths, std::string_view cwd) {
  std::string base(cwd);
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    base = p.front() == '/' ? p : base + "/" + p;
  }
  return normalize(base);
}

// "a/b/" gives "b"; "/" and "" have no segments and give nullopt.
std::optional<std::string> last_component(std::string_view path) {
  std::vector<std::string_view> parts = split(path);
  if (parts.empty()) return std::nullopt;
  return std::string(parts.back());
}

// Trailing slashes are stripped except a lone root, then any run of slashes before the last part.
// "/a//b/" gives "/a", "/b" gives "/", and "b" gives ".".
std::string dirname(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && p[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

// A leading dot or a trailing dot is no extension: ".bashrc" and "a." give nullopt, and "a.tar.gz"
// gives "gz".
std::optional<std::string> extname(std::string_view path) {
  std::optional<std::string> name = last_component(path);
  if (!name || *name == "..") return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
  return name->substr(dot + 1);
}

// Only a string's byte length is checked; any other type passes here and is left to the command's
// own type check.
std::optional<std::string> check_path(const Json& value, std::string_view key, std::string_view command) {
  if (!value.is_string()) return std::nullopt;
  std::size_t bytes = value.get_ref<const std::string&>().size();
  if (bytes <= kMaxPathBytes) return std::nullopt;
  return bad_arg(key, command,
                 "a path of " + std::to_string(bytes) + " bytes is longer than any path (at most " +
                     std::to_string(kMaxPathBytes) + " bytes)");
}

// The entry count is checked first, then the summed bytes of the string entries. Non-string
// entries add nothing, and a non-array passes.
std::optional<std::string> check_paths(const Json& value, std::string_view key, std::string_view command) {
  if (!value.is_array()) return std::nullopt;
  if (value.size() > kMaxJoinEntries)
    return bad_arg(key, command,
                   std::to_string(value.size()) + " entries are more than any path holds (at most " +
                       std::to_string(kMaxJoinEntries) + ")");
  std::size_t total = 0;
  for (const Json& entry : value)
    if (entry.is_string()) total += entry.get_ref<const std::string&>().size();
  if (total <= kMaxPathBytes) return std::nullopt;
  return bad_arg(key, command,
                 "the paths take " + std::to_string(total) + " bytes together, longer than any path (at most " +
                     std::to_string(kMaxPathBytes) + " bytes)");
}

}  // namespace cv::platform::path_rules
