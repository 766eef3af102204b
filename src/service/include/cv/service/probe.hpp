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

#include "cv/service/unit.hpp"

namespace cv::service {

// Every pause of the manager (probe waits, retries) goes through this hook,
// so tests can scale time while the number of waits stays observable.
using SleepHook = std::function<void(std::chrono::milliseconds)>;
void set_sleep_hook(SleepHook hook);  // an empty hook restores real sleeping
void pause(std::chrono::milliseconds d);

std::optional<std::uint16_t> probe(const fs::path& data_dir, const ServiceDef* def);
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

// Who may own the listener on 127.0.0.1:port before a key is sent to it: our
// own effective uid, root when the server is a system unit, and the owner of
// the key file (a unit may run its server under a service account, which then
// already holds the key). A port with no listener we can see, or any listener
// of another uid, fails.
bool listener_trusted(std::uint16_t port, bool allow_root, std::optional<std::uint32_t> key_owner = std::nullopt);
// listener_trusted with the owner of "admin.json" in the data directory.
bool server_trusted(const fs::path& data_dir, std::uint16_t port, bool system_unit);
// The uids of the listeners that a connection to 127.0.0.1:port can reach.
std::vector<std::uint32_t> listener_owners(std::uint16_t port);
// Whether listeners of these uids may get the key: none of them foreign, and at least one.
bool owners_trusted(const std::vector<std::uint32_t>& owners, bool allow_root, std::optional<std::uint32_t> key_owner);
// The owner of the regular file "admin.json" in the data directory.
std::optional<std::uint32_t> admin_file_owner(const fs::path& data_dir);

namespace probe_detail {
// The uids of LISTEN sockets on `port` that a connection to 127.0.0.1 can
// reach, from the text of /proc/net/tcp (v6 = false) or /proc/net/tcp6.
std::vector<std::uint32_t> listener_uids(std::string_view proc_text, std::uint16_t port, bool v6);
// The candidate ports of probe(), in order, without repeats.
std::vector<std::uint16_t> probe_candidates(const fs::path& data_dir, const ServiceDef* def);
bool healthz_ok(std::string_view body);
}  // namespace probe_detail

}  // namespace cv::service
