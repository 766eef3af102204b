/*
 * Reads and writes the desktop preference file. parse_prefs accepts either an object keyed by
 * field name or a positional array, while serialize_prefs always writes the object form.
 * read_prefs turns any failure into the defaults. write_prefs and update_prefs share one mutex;
 * read_prefs takes no lock itself, so update_prefs holds the mutex across its read, change and
 * write.
 */
#include "cv/state/prefs.hpp"

#include <mutex>
#include <system_error>

#include "cv/core/fs.hpp"
#include "cv/core/json.hpp"
#include "cv/core/utf8.hpp"
#include "cv/state/paths.hpp"

namespace cv {
namespace {

// A function-local static is built on first use, so the mutex exists before any writer whatever
// the static initialisation order.
std::mutex& prefs_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path prefs_path() { return state_dir() / "desktop.json"; }

// Null clears the workspace; any other non-string value rejects the whole file.
bool take_workspace(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool take_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Both integer forms are range-checked against int32 and never clamped: for example, 3000000000
// fails and rejects the whole file. Anything else that is not null fails too.
bool take_i32(const Json& v, std::optional<std::int32_t>& out) {
  if (v.is_null()) return out.reset(), true;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT32_MAX)) return false;
    out = static_cast<std::int32_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) return false;
    out = static_cast<std::int32_t>(i);
    return true;
  }
  return false;
}

// The caller must hold prefs_mutex. Errors while creating the folder are ignored.
void write_unlocked(const DesktopPrefs& prefs) {
  auto path = prefs_path();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  atomic_write(path, serialize_prefs(prefs), 0666);
}

}  // namespace

std::optional<DesktopPrefs> parse_prefs(std::string_view text) {
  // Invalid UTF-8 rejects the file before any JSON parsing.
  if (!valid_utf8(text)) return std::nullopt;
  // Keys of ours may not repeat; any other key is skipped whatever it holds, so it may.
  ParseOptions options;
  options.duplicates_top_level_only = true;
  options.unique_keys = {"workspace", "keep_awake", "bubble_visible", "bubble_x", "bubble_y"};
  auto parsed = parse_strict(text, options);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  DesktopPrefs p;
  // Object form: keys may come in any order, and unknown keys are ignored. keep_awake is the one
  // required key, and the other fields keep their defaults when absent. For example,
  // {"keep_awake":true} gives the defaults with keep_awake true, while {"workspace":null} alone
  // fails.
  if (j.is_object()) {
    bool have_keep_awake = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      bool ok = true;
      if (key == "workspace") ok = take_workspace(*it, p.workspace);
      else if (key == "keep_awake") ok = have_keep_awake = take_bool(*it, p.keep_awake);
      else if (key == "bubble_visible") ok = take_bool(*it, p.bubble_visible);
      else if (key == "bubble_x") ok = take_i32(*it, p.bubble_x);
      else if (key == "bubble_y") ok = take_i32(*it, p.bubble_y);
      if (!ok) return std::nullopt;
    }
    if (!have_keep_awake) return std::nullopt;
    return p;
  }
  // Array form is positional: workspace and keep_awake are required, and the last three are
  // optional in order. For example, [null,false] keeps bubble_visible true with no position, while
  // a sixth element fails.
  if (j.is_array()) {
    if (j.size() < 2 || j.size() > 5) return std::nullopt;
    if (!take_workspace(j[0], p.workspace) || !take_bool(j[1], p.keep_awake)) return std::nullopt;
    if (j.size() > 2 && !take_bool(j[2], p.bubble_visible)) return std::nullopt;
    if (j.size() > 3 && !take_i32(j[3], p.bubble_x)) return std::nullopt;
    if (j.size() > 4 && !take_i32(j[4], p.bubble_y)) return std::nullopt;
    return p;
  }
  // Any other top-level value, such as a string, a number or null, is not a preference file.
  return std::nullopt;
}

std::string serialize_prefs(const DesktopPrefs& prefs) {
  Json j = Json::object();
  // An absent optional is written as null, which take_workspace and take_i32 read back as absent,
  // so a serialized record parses back to the same record.
  j["workspace"] = prefs.workspace ? Json(*prefs.workspace) : Json(nullptr);
  j["keep_awake"] = prefs.keep_awake;
  j["bubble_visible"] = prefs.bubble_visible;
  j["bubble_x"] = prefs.bubble_x ? Json(*prefs.bubble_x) : Json(nullptr);
  j["bubble_y"] = prefs.bubble_y ? Json(*prefs.bubble_y) : Json(nullptr);
  return dump_compact(j);
}

DesktopPrefs read_prefs() {
  auto text = read_file(prefs_path());
  // A missing file and a malformed one both give the defaults, so a caller cannot tell them apart.
  if (!text) return {};
  return parse_prefs(*text).value_or(DesktopPrefs{});
}

void write_prefs(const DesktopPrefs& prefs) {
  std::lock_guard lock(prefs_mutex());
  write_unlocked(prefs);
}

void update_prefs(const std::function<void(DesktopPrefs&)>& change) {
  std::lock_guard lock(prefs_mutex());
  // The change runs with the non-recursive mutex held, so it must not call write_prefs or
  // update_prefs, or the thread waits on itself.
  DesktopPrefs prefs = read_prefs();
  change(prefs);
  write_unlocked(prefs);
}

}  // namespace cv
