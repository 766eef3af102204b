// The agent server's systemd unit "corvane": where it lives, how the shell
// writes one, how any installed one reads back, and how it is controlled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::service {

namespace fs = std::filesystem;

enum class Kind : std::uint8_t { LaunchdUser, LaunchdSystem, SystemdUser, SystemdSystem, WindowsTask };
std::string_view kind_name(Kind k);

inline constexpr std::string_view kServiceName = "corvane";
inline constexpr std::uint16_t kDefaultPort = 8787;
inline constexpr std::string_view kSystemUnitPath = "/etc/systemd/system/corvane.service";
inline constexpr std::string_view kSystemLog = "/var/log/corvane/node.log";
inline constexpr std::string_view kUpdateManifestUrl =
    "https://download.corvane.example/downloads/corvane/stable.json";

struct ServiceDef {
  fs::path path;
  fs::path data_dir;
  fs::path log;
  std::uint16_t port = kDefaultPort;
  bool managed = false;
  Kind kind = Kind::SystemdUser;
  // Set when systemd did not load the unit (its load state and why): the
  // other fields are defaults then, and nothing may be wiped on its account.
  std::optional<std::string> unusable;
  // Set when the data folder depends on what only the started program
  // knows (a shell that changes folder or expands variables, a variable the
  // manager passes through): nothing may be wiped on its account.
  std::optional<std::string> data_dir_unknown;
  // Set, with why, when the unit's start is not plain: anything but the
  // shell's own unit or one ExecStart= that runs the node program directly
  // with one --data-dir and the service seeing the files as we do. A unit
  // that does not come up is read for a folder to wipe only when plain.
  std::optional<std::string> start_not_plain;
};

// An empty value means success; otherwise the error text.
using Status = std::optional<std::string>;

std::optional<ServiceDef> discover();
ServiceDef parse_unit(const fs::path& path, Kind kind);
fs::path desc_path(Kind kind);
fs::path user_unit_path();
// The unit file's text for the definition. Paths that systemd would split,
// unquote or expand are quoted and escaped; plain paths are written as they
// are. Paths with control characters are refused by write_service_def.
std::string unit_text(const ServiceDef& def);
Status write_service_def(const ServiceDef& def);
void prune_duplicates(Kind kind);
// Restarts the unit, only queued: a oneshot unit's start job is done only
// when its commands have ended, which for one running the server is never.
// Whoever starts it waits for the server itself, watching the start.
Status start(const ServiceDef& def);
// The unit's invocation before a start, to tell that start's end from the
// state the start found.
struct StartWatch {
  Kind kind = Kind::SystemdUser;
  std::string invocation;
};
StartWatch watch_start(Kind kind);
// How the start watched ran and gave up (a new invocation that failed or
// ended); none while it may still bring the server up.
Status start_gave_up(const StartWatch& watch);
Status stop(const ServiceDef& def);
// The unit's control group as systemd names it ("/user.slice/..."); "" while
// the unit does not run or systemctl cannot tell.
std::string unit_control_group(Kind kind);
// A property of the unit as `systemctl show --value` gives it; "" when
// systemctl cannot tell.
std::string unit_property(Kind kind, std::string_view property);
Status systemctl(Kind kind, const std::vector<std::string>& args);
bool run_ok(const std::string& program, const std::vector<std::string>& args);
// The numeric user id from `id -u`; geteuid() when that cannot be run or read.
// Asked once per process; later calls give the same answer.
std::uint32_t uid();
namespace unit_detail {
// Lets the next uid() ask `id` again (tests that swap the fake `id`).
void forget_uid();
}  // namespace unit_detail
// The user's home folder as the user's units get it (%h, $HOME): an absolute
// HOME, else the account's; "." when neither is known. cv::home_dir() takes
// HOME as it is.
fs::path account_home();
fs::path config_home();
fs::path default_data_dir();
// The launcher that a unit written by the shell runs.
fs::path launcher_path(const fs::path& data_dir);
// The debug form of an argument list: ["restart", "corvane"].
std::string args_debug(const std::vector<std::string>& args);

}  // namespace cv::service
