/*
 * Records which version an update was meant to install, as a small JSON file in the state
 * directory, and checks on a later start whether it took effect. record_pending_update writes the
 * marker before a restart. pending_update_not_applied reads it back and compares the wanted
 * version with the running one. It then either keeps the file and returns it, or deletes it and
 * logs the update as applied. The marker holds version text, executable path text and a Unix time
 * in milliseconds.
 */
#include "cv/update/marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "cv/core/fs.hpp"
#include "cv/core/quote.hpp"
#include "cv/core/utf8.hpp"
#include "cv/core/version.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"

namespace cv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerName = "pending-update.json";

// A clock set before the epoch gives 0 instead of wrapping round to a huge unsigned value.
std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// JSON integers may parse as signed or unsigned. Any non-negative integer is accepted; negatives,
// floats and other kinds yield nullopt.
std::optional<std::uint64_t> unsigned_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Json marker_json(const PendingUpdateMarker& m) {
  Json j = Json::object();
  j["version"] = m.version;
  j["exe"] = m.exe;
  j["at"] = m.at;
  return j;
}

std::string marker_file_text(const PendingUpdateMarker& m) { return dump_pretty(marker_json(m)); }

// Two layouts are read: an array [version, exe, at] with exactly three items, or an object with
// the keys version, exe and at, where extra keys are ignored. Any missing, mistyped or negative
// field rejects the whole marker.
std::optional<PendingUpdateMarker> parse_marker(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  PendingUpdateMarker m;
  if (j.is_array()) {
    if (j.size() != 3 || !j[0].is_string() || !j[1].is_string()) return std::nullopt;
    auto at = unsigned_of(j[2]);
    if (!at) return std::nullopt;
    return PendingUpdateMarker{j[0].get<std::string>(), j[1].get<std::string>(), *at};
  }
  if (!j.is_object()) return std::nullopt;
  auto version = j.find("version");
  auto exe = j.find("exe");
  auto at = j.find("at");
  if (version == j.end() || exe == j.end() || at == j.end()) return std::nullopt;
  if (!version->is_string() || !exe->is_string()) return std::nullopt;
  auto at_value = unsigned_of(*at);
  if (!at_value) return std::nullopt;
  return PendingUpdateMarker{version->get<std::string>(), exe->get<std::string>(), *at_value};
}

// Renders the install directory for log lines: "None" when absent, otherwise Some(...) around the
// quoted path.
std::string install_dir_debug() {
  auto dir = install_dir();
  if (!dir) return "None";
  return "Some(" + cv::quoted(dir->native()) + ")";
}

// Failures here are only logged, never thrown, so a marker that could not be written just means
// the next start sees no pending update.
void record_pending_update(std::string_view version) {
  PendingUpdateMarker m{std::string(version), current_exe_string(), now_unix_ms()};
  const fs::path path = state_dir() / kMarkerName;
  std::error_code ec;
  // Errors are ignored here; a directory that still does not exist shows up as the open failure
  // below.
  fs::create_directories(path.parent_path(), ec);
  std::string text;
  try {
    text = marker_file_text(m);
  } catch (const std::exception& e) {
    log_line(std::string("update marker encode failed: ") + e.what());
    return;
  }
  // The file is truncated and rewritten in place, so an earlier marker is replaced by the newest
  // request.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || !cv::write_all(fd, text)) {
    // errno is saved first because close could overwrite it.
    int err = errno;
    if (fd >= 0) ::close(fd);
    log_line("update marker write failed: " + os_error(err));
    return;
  }
  if (::close(fd) != 0) log_line("update marker write failed: " + os_error(errno));
}

void clear_pending_update_marker() { ::unlink((state_dir() / kMarkerName).c_str()); }

// A missing, non-UTF-8 or unparsable marker returns nullopt and leaves the file alone. The marker
// is kept and returned only when both versions parse and the running one is older than the wanted
// one. In every other case, including when either version fails to parse, it is deleted and the
// update is logged as applied.
std::optional<PendingUpdateMarker> pending_update_not_applied(std::string_view current) {
  auto text = read_file(state_dir() / kMarkerName);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  auto marker = parse_marker(*text);
  if (!marker) return std::nullopt;
  auto have = version_triple(current);
  auto want = version_triple(marker->version);
  if (have && want && *have < *want) {
    log_line("update NOT applied: expected " + marker->version + ", still " + std::string(current) +
             " (marker_exe=" + marker->exe + ", current_exe=" + current_exe_string() +
             ", install_dir=" + install_dir_debug() + ")");
    return marker;
  }
  ::unlink((state_dir() / kMarkerName).c_str());
  log_line("update applied: " + marker->version + " -> " + std::string(current));
  return std::nullopt;
}

}  // namespace cv
