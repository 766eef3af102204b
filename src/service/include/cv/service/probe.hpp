// Health probe, port search, access keys and engine version of the local
// agent server. Blocking; reads the server's files afresh on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/service/listeners.hpp"
#include "cv/service/unit.hpp"

namespace cv::service {

// Every pause of the manager (probe waits, retries) goes through this hook,
// so tests can scale time while the number of waits stays observable.
using SleepHook = std::function<void(std::chrono::milliseconds)>;
void set_sleep_hook(SleepHook hook);  // an empty hook restores real sleeping
void pause(std::chrono::milliseconds d);

// The first candidate port (the unit's, "server-port", 8787) whose listener
// passes the owner check and is healthy; with a key in "admin.json", only
// when the server accepts it. `need_key`: a listener is taken only once
// "admin.json" holds a key it accepts (a reset waits for the new server's).
std::optional<std::uint16_t> probe(const fs::path& data_dir, const ServiceDef* def, bool need_key = false);
// The listener on 127.0.0.1:port passes the owner check (judged with the data
// directory's "admin.json"), is healthy and accepts `key`.
bool serves_with_key(std::uint16_t port, const fs::path& data_dir, bool system_unit, std::string_view key);
std::optional<std::uint16_t> read_server_port(const fs::path& data_dir);
// `system_unit`: the server we look for may run as root.
std::optional<std::uint16_t> resolve_port_from(const fs::path& data_dir, std::uint16_t start,
                                               bool system_unit = false);
std::optional<std::string> read_admin_key(const fs::path& data_dir);
std::optional<std::string> read_tenant_key(const fs::path& data_dir);
std::optional<std::string> read_seed_tenant_key(const fs::path& folder);
std::optional<std::string> env_nonempty();
std::optional<std::pair<std::string, std::string>> outdated_engine(const fs::path& data_dir, std::uint16_t port,
                                                                   const fs::path& entry,
                                                                   bool system_unit = false);

// "admin.json" of a data directory, opened once without following links:
// owner and key come from that one descriptor, so a key is only ever sent
// where the owner of the very file it came from is trusted. None when there
// is no regular file to open; `key` is empty when it holds no usable key.
struct AdminFile {
  std::uint32_t owner = 0;
  std::optional<std::string> key;
};
std::optional<AdminFile> read_admin_file(const fs::path& data_dir);
// The same, for the folder open at `dir`.
std::optional<AdminFile> read_admin_file_at(int dir);
// The listener on 127.0.0.1:port passes the owner check judged with `file`,
// is healthy, and answers 200 on "/api/v1/fleet/status" for `file`'s key.
bool accepts_key(std::uint16_t port, bool system_unit, const AdminFile& file);

// How far the listeners on 127.0.0.1:port may be trusted with keys.
//   own: each belongs to us, to root (system unit) or to the user of a
//        process in the system unit's control group; it gets admin.json's key, else the
//        environment's ADMIN_API_KEY.
//   through_admin_file: trusted only as the owner of admin.json; it gets
//        that file's key or none.
//   none: no request at all goes there.
enum class ListenerTrust { none, own, through_admin_file };
ListenerTrust listener_trust(std::uint16_t port, bool system_unit, const std::optional<AdminFile>& file);
// The admin key the pages may send to 127.0.0.1:port, judged with the very
// file the key came from: none when the listener fails the owner check (then
// the pages get no key at all), "" when it is trusted but no key is at hand.
std::optional<std::string> admin_key_for(std::uint16_t port, bool system_unit, const std::optional<AdminFile>& file);
// Why the listeners on 127.0.0.1:port get no key, for the log: "nothing
// listens on 127.0.0.1:P" or "the listener on 127.0.0.1:P belongs to uid U".
std::string listener_refusal(std::uint16_t port);
// The users of the processes in the system unit's control group (`systemctl
// show --property=ControlGroup --value corvane`, its "cgroup.procs" under
// /sys/fs/cgroup, each pid's Uid in /proc); empty when the unit does not run.
// Only the system manager puts processes there, so no user can forge it.
std::vector<std::uint32_t> system_unit_uids();

namespace probe_detail {
// The candidate ports of probe(), in order, without repeats.
std::vector<std::uint16_t> probe_candidates(const fs::path& data_dir, const ServiceDef* def);
bool healthz_ok(std::string_view body);
// The effective uid in the text of /proc/<pid>/status.
std::optional<std::uint32_t> status_uid(std::string_view status);
// The distinct users of the processes listed in `group`/cgroup.procs, each
// read from `proc`/<pid>/status; processes that ended meanwhile are skipped.
std::vector<std::uint32_t> group_uids(const fs::path& group, const fs::path& proc);
// listener_trust without the system: the listeners' owners, our uid, and the
// users in the system unit's control group, asked only when they decide.
ListenerTrust classify_listeners(const std::vector<std::uint32_t>& owners, std::uint32_t me, bool system_unit,
                                 const std::optional<AdminFile>& file,
                                 const std::function<std::vector<std::uint32_t>()>& unit_uids);
}  // namespace probe_detail

}  // namespace cv::service
