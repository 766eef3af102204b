#include "cv/service/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "cv/core/fs.hpp"
#include "cv/core/json.hpp"
#include "cv/core/process.hpp"
#include "cv/core/utf8.hpp"
#include "cv/core/version.hpp"
#include "cv/service/http.hpp"
#include "cv/state/log.hpp"
#include "text_util.hpp"

namespace cv::service {

using namespace detail;

namespace {

// Guards g_sleep, which set_sleep_hook may replace while pause reads it.
std::mutex g_sleep_mu;
SleepHook g_sleep;

// Connects to 127.0.0.1:port within `ms`; true when the connection was made.
bool can_connect(std::uint16_t port, int ms) {
  // The socket is non-blocking so that connect waits at most `ms`, through poll.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // A connect that is still in progress is judged by SO_ERROR after poll, since poll also wakes
    // when the connection is refused.
    ok = r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

// Only a JSON object with a non-empty string "apiKey" yields a key. A parse failure, another type
// or "" gives none.
std::optional<std::string> api_key_in(std::string_view text) {
  auto json = cv::parse_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("apiKey");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  auto key = it->get<std::string>();
  if (key.empty()) return std::nullopt;
  return key;
}

// A key file is small; anything larger is not one of the server's.
constexpr std::size_t kKeyFileCap = 1 << 20;

// The text of a regular file with its owner. O_NONBLOCK: a FIFO put in the
// file's place must not hold us up, nor a device feed us forever.
std::optional<std::pair<std::uint32_t, std::string>> read_owned_file(const fs::path& file, bool follow = false,
                                                                     int dir = AT_FDCWD) {
  // Without follow, O_NOFOLLOW makes the open fail on a symlink in the file's place. `dir`
  // resolves the name against an open folder.
  int fd = ::openat(dir, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::pair<std::uint32_t, std::string>> out;
  // fstat on the opened descriptor checks the very file that is read. Anything but a regular file
  // yields none.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[16384];
    bool ok = true;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error or more than kKeyFileCap bytes makes the whole file count as unreadable, not
      // as truncated.
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kKeyFileCap) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (ok) out.emplace(static_cast<std::uint32_t>(st.st_uid), std::move(text));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> api_key_of(const fs::path& file) {
  // Unlike the admin.json reads, a tenant's config.json may be reached through a symlink.
  auto text = read_owned_file(file, true);
  if (!text) return std::nullopt;
  return api_key_in(text->second);
}

// A 200 from this authenticated endpoint is taken to mean the key is accepted.
bool fleet_ok(std::uint16_t port, const std::string& key) {
  auto ans = http_get(port, "/api/v1/fleet/status", key);
  return ans && ans->status == 200;
}

}  // namespace

void set_sleep_hook(SleepHook hook) {
  std::lock_guard lk(g_sleep_mu);
  g_sleep = std::move(hook);
}

// The hook is copied under the lock and called outside it, so a long sleep does not block
// set_sleep_hook.
void pause(std::chrono::milliseconds d) {
  SleepHook hook;
  {
    std::lock_guard lk(g_sleep_mu);
    hook = g_sleep;
  }
  if (hook) hook(d);
  else std::this_thread::sleep_for(d);
}

namespace probe_detail {

// Ports in order, each once: the unit's port, then the one in server-port, then kDefaultPort. A
// server-port value equal to the unit's port adds nothing.
std::vector<std::uint16_t> probe_candidates(const fs::path& data_dir, const ServiceDef* def) {
  std::vector<std::uint16_t> c;
  auto add = [&](std::uint16_t p) {
    if (std::find(c.begin(), c.end(), p) == c.end()) c.push_back(p);
  };
  if (def) add(def->port);
  if (auto p = read_server_port(data_dir)) add(*p);
  add(kDefaultPort);
  return c;
}

// The body must be an object whose "status" is exactly the string "ok".
bool healthz_ok(std::string_view body) {
  auto json = cv::parse_strict(body);
  if (!json || !json->is_object()) return false;
  auto it = json->find("status");
  return it != json->end() && it->is_string() && it->get<std::string>() == "ok";
}

}  // namespace probe_detail

std::optional<AdminFile> read_admin_file(const fs::path& data_dir) {
  auto file = read_owned_file(data_dir / "admin.json");
  if (!file) return std::nullopt;
  return AdminFile{file->first, api_key_in(file->second)};
}

// The name is resolved against the descriptor, so the file read is the one in that folder,
// wherever its path now leads.
std::optional<AdminFile> read_admin_file_at(int dir) {
  auto file = read_owned_file("admin.json", false, dir);
  if (!file) return std::nullopt;
  return AdminFile{file->first, api_key_in(file->second)};
}

std::vector<std::uint32_t> system_unit_uids() {
  // The control group path is relative to /sys/fs/cgroup, so its leading '/' is dropped. A ".."
  // part is refused so the path cannot leave that folder.
  const std::string group = unit_control_group(Kind::SystemdSystem);
  // Empty while the unit does not run; anything but an absolute path is not a group.
  if (group.empty() || group.front() != '/' || group.find("..") != std::string::npos) return {};
  return probe_detail::group_uids(fs::path("/sys/fs/cgroup") / group.substr(1), "/proc");
}

namespace probe_detail {

// The fields after "Uid:" are the real, effective, saved and filesystem uids.
std::optional<std::uint32_t> status_uid(std::string_view status) {
  for (auto line : split_lines(status)) {
    if (!starts_with(line, "Uid:")) continue;
    auto f = split_ws(line.substr(4));
    // The effective uid: the one a socket the process opens is owned by.
    if (f.size() >= 2) return parse_u32(f[1]);
    return std::nullopt;
  }
  return std::nullopt;
}

// Reads one pid per line from cgroup.procs and collects each distinct uid once.
std::vector<std::uint32_t> group_uids(const fs::path& group, const fs::path& proc) {
  std::vector<std::uint32_t> uids;
  auto pids = cv::read_file(group / "cgroup.procs");
  if (!pids) return uids;
  for (auto line : split_lines(*pids)) {
    auto pid = parse_u32(trim(line));
    // 0: a process outside our pid namespace, which we cannot look at.
    if (!pid || *pid == 0) continue;
    auto status = cv::read_file(proc / std::to_string(*pid) / "status");
    if (!status) continue;  // ended meanwhile
    if (auto uid = status_uid(*status); uid && std::find(uids.begin(), uids.end(), *uid) == uids.end())
      uids.push_back(*uid);
  }
  return uids;
}

ListenerTrust classify_listeners(const std::vector<std::uint32_t>& owners, std::uint32_t me, bool system_unit,
                                 const std::optional<AdminFile>& file,
                                 const std::function<std::vector<std::uint32_t>()>& unit_uids) {
  // No listener at all is never trusted.
  if (owners.empty()) return ListenerTrust::none;
  auto all_of = [&](auto pred) { return std::all_of(owners.begin(), owners.end(), pred); };
  auto base = [&](std::uint32_t u) { return u == me || (system_unit && u == 0); };
  // The checks go from narrowest to widest. E.g. owners {1001}, me 1000 and a keyed file owned by
  // 1001 give through_admin_file without the group ever being read.
  if (all_of(base)) return ListenerTrust::own;
  auto file_owner = [&](std::uint32_t u) { return file && u == file->owner; };
  // A file that holds a key settles it: such a listener gets that key either way.
  if (file && file->key && all_of([&](std::uint32_t u) { return base(u) || file_owner(u); }))
    return ListenerTrust::through_admin_file;
  // Only the system manager puts processes into the unit's group, so a user
  // running one there is the unit's own. A main PID alone proves nothing: it
  // may have ended, be root's forking the server, or be reused by anyone.
  const std::vector<std::uint32_t> group = system_unit ? unit_uids() : std::vector<std::uint32_t>{};
  // unit_uids is called only for a system unit, and only after the cheaper checks have failed.
  auto unit = [&](std::uint32_t u) { return base(u) || std::find(group.begin(), group.end(), u) != group.end(); };
  if (all_of(unit)) return ListenerTrust::own;
  // Here the file's owner counts even when the file holds no key. admin_key_for then has no key of
  // the file to send.
  if (all_of([&](std::uint32_t u) { return unit(u) || file_owner(u); })) return ListenerTrust::through_admin_file;
  return ListenerTrust::none;
}

}  // namespace probe_detail

ListenerTrust listener_trust(std::uint16_t port, bool system_unit, const std::optional<AdminFile>& file) {
  // The effective uid is used because it is the uid that owns the sockets we open.
  return probe_detail::classify_listeners(listener_owners(port), static_cast<std::uint32_t>(::geteuid()),
                                          system_unit, file, system_unit_uids);
}

std::optional<std::string> admin_key_for(std::uint16_t port, bool system_unit, const std::optional<AdminFile>& file) {
  const ListenerTrust trust = listener_trust(port, system_unit, file);
  if (trust == ListenerTrust::none) return std::nullopt;
  std::optional<std::string> admin = file ? file->key : std::nullopt;
  // A listener trusted only as the file's owner gets that file's key or none.
  if (!admin && trust == ListenerTrust::own) admin = env_nonempty();
  // "" means a trusted listener with no key known, unlike nullopt, which means an untrusted one.
  return admin.value_or("");
}

std::string listener_refusal(std::uint16_t port) {
  const auto owners = listener_owners(port);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (owners.empty()) return "nothing listens on " + where;
  std::string uids;
  for (auto u : owners) uids += (uids.empty() ? "" : ",") + std::to_string(u);
  return "the listener on " + where + " belongs to uid " + uids;
}

namespace {

// A server of another user could pose as ours, or hold us up: it is not asked
// at all and never counts as answering.
bool healthy_listener(std::uint16_t port, bool system_unit, const std::optional<AdminFile>& file) {
  if (listener_trust(port, system_unit, file) == ListenerTrust::none) return false;
  // /healthz is asked without a key.
  auto health = http_get(port, "/healthz");
  return health && health->status == 200 && probe_detail::healthz_ok(health->body);
}

}  // namespace

std::optional<std::uint16_t> probe(const fs::path& data_dir, const ServiceDef* def, bool need_key) {
  bool system_unit = def && def->kind == Kind::SystemdSystem;
  for (auto port : probe_detail::probe_candidates(data_dir, def)) {
    // The admin file is read again for each port, so trust and key come from the same read.
    auto file = read_admin_file(data_dir);
    if (!healthy_listener(port, system_unit, file)) continue;
    // The key of the very file whose owner was trusted.
    if (!file || !file->key) {
      // With need_key, a healthy server without a key in the file does not count.
      if (need_key) continue;
      return port;
    }
    if (fleet_ok(port, *file->key)) return port;
  }
  return std::nullopt;
}

bool serves_with_key(std::uint16_t port, const fs::path& data_dir, bool system_unit, std::string_view key) {
  // An empty key fails before any request is made.
  return !key.empty() && healthy_listener(port, system_unit, read_admin_file(data_dir)) &&
         fleet_ok(port, std::string(key));
}

bool accepts_key(std::uint16_t port, bool system_unit, const AdminFile& file) {
  return file.key && healthy_listener(port, system_unit, file) && fleet_ok(port, *file.key);
}

std::optional<std::uint16_t> read_server_port(const fs::path& data_dir) {
  auto text = cv::read_file(data_dir / "server-port");
  if (!text) return std::nullopt;
  std::string digits;
  for (char c : *text) {
    // Up to five digits are taken from anywhere in the file and other characters are skipped. E.g.
    // "port=8080\n" gives 8080, and "80 80" also gives 8080.
    if (c >= '0' && c <= '9' && digits.size() < 5) digits.push_back(c);
  }
  if (digits.empty()) return std::nullopt;
  return parse_u16(digits);
}

// Tries start up to start+20. The first port where nothing accepts is free. A busy port is
// returned only when its listener is trusted and accepts the folder's key. `end` is used only for
// the log line.
std::optional<std::uint16_t> resolve_port_from(const fs::path& data_dir, std::uint16_t start, bool system_unit) {
  std::uint32_t end = std::min<std::uint32_t>(static_cast<std::uint32_t>(start) + 20, 65535);
  for (std::uint32_t p = start; p <= static_cast<std::uint32_t>(start) + 20; ++p) {
    auto port = static_cast<std::uint16_t>(p);
    // Any failure to connect within 300 ms, refused or timed out, counts the port as free.
    if (!can_connect(port, 300)) return port;
    auto file = read_admin_file(data_dir);
    if (file && file->key && listener_trust(port, system_unit, file) != ListenerTrust::none &&
        fleet_ok(port, *file->key))
      return port;
    // Stops at 65535 so the uint16 cast never wraps to 0.
    if (port == 65535) return std::nullopt;
  }
  cv::log_line("no free port in " + std::to_string(start) + "..=" + std::to_string(end));
  return std::nullopt;
}

std::optional<std::string> read_admin_key(const fs::path& data_dir) {
  auto file = read_admin_file(data_dir);
  if (!file) return std::nullopt;
  return file->key;
}

std::optional<std::string> read_tenant_key(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / "tenants", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The first tenant whose config.json holds a key wins. Directory order is unspecified, so with
    // several tenants any one of them may be chosen.
    if (auto key = api_key_of(it->path() / "config.json")) return key;
  }
  return std::nullopt;
}

std::optional<std::string> read_seed_tenant_key(const fs::path& folder) {
  auto text = cv::read_file(folder / "tenant.key");
  if (!text) return std::nullopt;
  auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> env_nonempty() {
  const char* v = std::getenv("ADMIN_API_KEY");
  // The variable counts only when it is set, non-empty and valid UTF-8.
  if (!v || !*v || !cv::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::pair<std::string, std::string>> outdated_engine(const fs::path& data_dir, std::uint16_t port,
                                                                   const fs::path& entry, bool system_unit) {
  auto file = read_admin_file(data_dir);
  if (!file || !file->key) return std::nullopt;
  if (listener_trust(port, system_unit, file) == ListenerTrust::none) return std::nullopt;
  auto ans = http_get(port, "/api/v1/node/info", *file->key);
  if (!ans || ans->status != 200) return std::nullopt;
  auto info = cv::parse_strict(ans->body);
  if (!info || !info->is_object()) return std::nullopt;
  auto data = info->find("data");
  if (data == info->end() || !data->is_object()) return std::nullopt;
  auto ver = data->find("version");
  if (ver == data->end() || !ver->is_string()) return std::nullopt;
  std::string running(trim(ver->get<std::string>()));
  if (running.empty()) return std::nullopt;

  // package.json is looked for two folders above the entry's folder, then one. E.g. for
  // /opt/app/dist/src/main.js it tries /opt/app/package.json, then /opt/app/dist/package.json.
  fs::path dir = entry.parent_path();
  std::error_code ec;
  fs::path pkg;
  if (fs::path three = dir.parent_path().parent_path() / "package.json"; fs::is_regular_file(three, ec)) {
    pkg = three;
  } else if (fs::path two = dir.parent_path() / "package.json"; fs::is_regular_file(two, ec)) {
    pkg = two;
  } else {
    return std::nullopt;
  }
  auto text = cv::read_file(pkg);
  if (!text) return std::nullopt;
  auto json = cv::parse_strict(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto sv = json->find("version");
  if (sv == json->end() || !sv->is_string()) return std::nullopt;
  std::string shipped(trim(sv->get<std::string>()));
  if (shipped.empty()) return std::nullopt;
  // The pair (running, shipped) is returned only when the running version is older than the
  // shipped one.
  if (cv::version_older(running, shipped)) return std::make_pair(running, shipped);
  return std::nullopt;
}

}  // namespace cv::service
