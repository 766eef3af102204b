// The start-up decision: use, refresh, start or install the unit, else run
// the server as the shell's own child.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cv/core/fs.hpp"
#include "cv/core/quote.hpp"
#include "cv/service/node.hpp"
#include "cv/service/probe.hpp"
#include "cv/service/runtime.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "files.hpp"
#include "text_util.hpp"

namespace cv::service {

using namespace detail;

namespace {

// Logged just before each fallback that follows a failed install or an installed unit that
// discovery cannot find afterwards.
constexpr std::string_view kFallbackLine =
    "no node service available — falling back to a shell-managed server child";

std::string q(const fs::path& p) { return cv::quoted(p.native()); }

bool is_system(const ServiceDef& def) { return def.kind == Kind::SystemdSystem; }

// A wait for the server: the port that answered, or how the start watched gave up.
struct Waited {
  // The port that answered a probe; empty when the probes ran out or the watched start gave up.
  std::optional<std::uint16_t> port;
  // The reason start_gave_up reported; both fields stay empty when all probes simply failed.
  Status gave_up;
};

// Starts are only queued, so the probes are the wait; a start that ran and
// gave up ends it early.
Waited wait_healthy(const fs::path& data_dir, const ServiceDef* def, int probes,
                    const std::optional<StartWatch>& watch) {
  // One probe a second, so 30 probes wait about 30 s at most; a failed last probe still pauses
  // before returning.
  for (int i = 0; i < probes; ++i) {
    if (auto p = probe(data_dir, def)) return {p, std::nullopt};
    // Without a watch (no start was queued, or the start failed), only a probe ends the wait
    // early.
    if (watch)
      if (auto why = start_gave_up(*watch)) return {std::nullopt, why};
    pause(std::chrono::seconds(1));
  }
  return {};
}

// Starts the unit, watched when its start was queued; the error when not.
std::optional<StartWatch> start_watched(const ServiceDef& def, Status& error) {
  // The watch is set up before start(def) is called, so it already exists when the start is
  // queued; on a start error it is dropped and only the error comes back.
  StartWatch watch = watch_start(def.kind);
  error = start(def);
  if (error) return std::nullopt;
  return watch;
}

// True when the folder cannot be opened (missing or unreadable) or has no entries, so a data
// folder not yet made counts as empty.
bool empty_or_unlistable(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return ec || it == fs::directory_iterator();
}

void migrate_legacy(const fs::path& data_dir) {
  const fs::path legacy = cv::state_dir() / ".corvane_data";
  std::error_code ec;
  // Copies only when the legacy folder is another path, is a directory, and the data folder has
  // nothing in it. The legacy folder is copied, not moved, and a failed copy is only logged.
  if (same_path(legacy, data_dir) || !fs::is_directory(legacy, ec) || !empty_or_unlistable(data_dir)) return;
  cv::log_line("migrating desktop data " + q(legacy) + " -> " + q(data_dir));
  create_private_dir(data_dir);
  if (int e = copy_dir(legacy, data_dir)) cv::log_line("data migration failed: " + cv::os_error(e));
}

// Installs and starts a unit written by the shell; the error text on failure.
Status install(std::string_view workspace, const SidecarPaths& sc, const fs::path& data_dir) {
  std::error_code ec;
  // This folder exists only when systemd is the running init.
  if (!fs::is_directory("/run/systemd/system", ec))
    return std::string("systemd is not running; cannot install the node service");
  ServiceDef def;
  // A non-root user gets a user unit logging into the data folder, and only when `systemctl --user
  // show-environment` succeeds, i.e. a user manager answers. Root gets a system unit with the
  // system log path.
  if (uid() != 0) {
    if (!run_ok("systemctl", {"--user", "show-environment"}))
      return std::string("systemd user session is unavailable; cannot install the node service");
    def.kind = Kind::SystemdUser;
    def.log = data_dir / "node.log";
  } else {
    def.kind = Kind::SystemdSystem;
    def.log = fs::path(kSystemLog);
  }
  auto port = resolve_port_from(data_dir, kDefaultPort, is_system(def));
  if (!port) return std::string("no free port in 8787..=8807 (all in use)");
  if (int e = create_private_dir(data_dir)) return path_error("create", data_dir, e);
  create_dirs(def.log.parent_path());
  // The runtime under data_dir/runtime is put in place before the definition is written and the
  // unit started.
  if (auto err = refresh_runtime(data_dir / "runtime", workspace, sc.node, sc.entry)) return err;
  def.path = desc_path(def.kind);
  def.data_dir = data_dir;
  def.port = *port;
  def.managed = true;
  if (auto err = write_service_def(def)) return err;
  // The start's status is the result; the caller runs discovery again to find the unit just
  // written.
  return start(def);
}

bool writable(const fs::path& dir) {
  // Besides creating the folder, a file is created and removed in it, since an existing folder may
  // still refuse new files.
  if (create_private_dir(dir) != 0) return false;
  const fs::path probe_file = dir / ".desktop-write-test";
  int fd = ::open(probe_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe_file.c_str());
  return true;
}

}  // namespace

LocalNode ready_service(ServiceDef def, std::uint16_t port, std::optional<std::string> error,
                        std::optional<std::string> data_dir_text) {
  LocalNode out;
  std::optional<AdminFile> file;
  // Waits up to 10 × 100 ms for the admin file to hold a key, as it may not hold one yet when the
  // port first answers.
  for (int i = 0; i < 10; ++i) {
    file = read_admin_file(def.data_dir);
    if (file && file->key) break;
    pause(std::chrono::milliseconds(100));
  }
  // The pages send the keys to this URL: the listener is judged once more,
  // with the very file the key comes from.
  if (auto admin = admin_key_for(port, is_system(def), file); !admin) {
    cv::log_line("keys withheld from the pages: " + listener_refusal(port));
  } else {
    out.admin_key = std::move(*admin);
    auto tenant = read_tenant_key(def.data_dir);
    // A data folder without a tenant key falls back to the seed key in the runtime folder.
    if (!tenant) tenant = read_seed_tenant_key(def.data_dir / "runtime");
    out.tenant_key = tenant.value_or("");
  }
  out.http = http_url(port);
  // This log line reads def.data_dir, so it must come before the move below.
  cv::log_line("local node ready: " + out.http + " service=" + std::string(kind_name(def.kind)) +
               " data_dir=" + data_dir_text.value_or(q(def.data_dir)) + " log=" + q(def.log));
  out.data_dir = std::move(def.data_dir);
  out.error = std::move(error);
  out.unit = def.kind;
  return out;
}

LocalNode ensure_stopped_state(ServiceDef def, std::optional<std::string> error) {
  LocalNode out;
  // A stopped unit: its URL from the defined port, with no keys and no unit kind set.
  out.http = http_url(def.port);
  out.data_dir = std::move(def.data_dir);
  out.error = std::move(error);
  return out;
}

LocalNode ensure(std::string_view workspace) {
  const SidecarPaths sc = sidecar_paths();
  const fs::path d0 = default_data_dir();
  std::optional<ServiceDef> def = discover();
  if (def) prune_duplicates(def->kind);
  fs::path data_dir = def ? def->data_dir : d0;
  migrate_legacy(data_dir);

  // The error the pages are shown: set by a failed install, refresh or start, cleared by a
  // successful refresh.
  std::optional<std::string> slot;
  if (!def) {
    cv::log_line("no node service installed — installing one from the bundled sidecar");
    if (auto err = install(workspace, sc, data_dir)) {
      cv::log_line("service install failed: " + *err);
      slot = *err;
      cv::log_line(std::string(kFallbackLine));
      return spawn_fallback_service(workspace, sc.node, sc.entry, data_dir, slot);
    }
    // The unit just installed must be found again; when it is not, the fallback runs with no error
    // text.
    def = discover();
    if (!def) {
      cv::log_line(std::string(kFallbackLine));
      return spawn_fallback_service(workspace, sc.node, sc.entry, data_dir, std::nullopt);
    }
    slot.reset();
    prune_duplicates(def->kind);
    data_dir = def->data_dir;
  }

  const fs::path runtime = data_dir / "runtime";
  // Only units the shell wrote itself are refreshed; units installed by install.sh are left as
  // they are.
  if (def->managed) {
    std::optional<std::pair<std::string, std::string>> outdated;
    // The engine's age is checked only when the unit answers now; the pair holds the running and
    // the bundled versions.
    if (auto p = probe(data_dir, &*def)) outdated = outdated_engine(data_dir, *p, sc.entry, is_system(*def));
    const std::string stamp = sidecar_stamp(sc.node, sc.entry);
    auto current = cv::read_file(runtime / ".desktop-stamp");
    // Due when the stamp file is missing, its trimmed text differs from the sidecar's stamp, or
    // the engine is older. A file holding "abc\n" against the stamp "abc" is not due.
    bool due = !current || trim(*current) != stamp || outdated;
    if (due) {
      if (outdated)
        cv::log_line("node engine v" + outdated->first + " is older than the bundled v" + outdated->second +
                     " — reinstalling the runtime");
      // The unit is stopped before its runtime is replaced, and started again even when the
      // refresh failed; that start's result is not checked here, and the probe below starts it
      // again if it does not answer.
      stop(*def);
      if (auto err = refresh_runtime(runtime, workspace, sc.node, sc.entry)) {
        cv::log_line("service runtime refresh failed: " + *err);
        slot = *err;
      } else {
        slot.reset();
      }
      if (auto err = write_service_def(*def)) cv::log_line("service definition refresh failed: " + *err);
      start(*def);
    }
  }

  std::optional<StartWatch> watch;
  // A start error is kept for the pages, but the wait below still runs its full 30 probes without
  // a watch.
  if (!probe(data_dir, &*def)) {
    cv::log_line("node service is installed but not running — starting it");
    Status err;
    watch = start_watched(*def, err);
    if (err) {
      cv::log_line("service start failed: " + *err);
      slot = *err;
    }
  }

  const Waited waited = wait_healthy(data_dir, &*def, 30, watch);
  if (waited.gave_up) {
    cv::log_line("service start failed: " + *waited.gave_up);
    slot = *waited.gave_up;
  }
  if (auto p = waited.port) {
    // A unit installed by install.sh that runs an older engine is only reported, never refreshed.
    if (!def->managed) {
      if (auto old = outdated_engine(data_dir, *p, sc.entry, is_system(*def)))
        cv::log_line("node engine v" + old->first + " is older than the bundled v" + old->second +
                     " — the service is managed by install.sh and left untouched; run `corvane update --now` to "
                     "update it");
    }
    return ready_service(std::move(*def), *p, slot);
  }

  if (!def->managed) {
    cv::log_line("node service is managed by install.sh and stayed unhealthy — leaving its definition untouched");
  } else {
    // Searches from the next port, held at 65535 so it cannot wrap: port 8787 moves the search to
    // 8788. The port is moved only once.
    std::uint16_t from = def->port == 65535 ? 65535 : static_cast<std::uint16_t>(def->port + 1);
    if (auto next = resolve_port_from(data_dir, from, is_system(*def))) {
      const std::uint16_t old = def->port;
      cv::log_line("node service unhealthy on port " + std::to_string(old) + " — retrying on port " +
                   std::to_string(*next));
      stop(*def);
      def->port = *next;
      if (auto err = write_service_def(*def)) cv::log_line("service definition update failed: " + *err);
      // Failures on the new port are only logged; the pages keep the earlier error.
      const std::string failed = "service start on port " + std::to_string(*next) + " failed: ";
      Status err;
      auto moved = start_watched(*def, err);
      if (err) cv::log_line(failed + *err);
      const Waited there = wait_healthy(data_dir, &*def, 30, moved);
      if (auto p = there.port) return ready_service(std::move(*def), *p, slot);
      if (there.gave_up) cv::log_line(failed + *there.gave_up);
    }
  }

  // One last probe before the fallback catches a unit that answered after the waits ended.
  if (auto p = probe(data_dir, &*def)) return ready_service(std::move(*def), *p, slot);
  cv::log_line("node service is still unhealthy — falling back to a shell-managed server child");
  fs::path child_dir = data_dir;
  // A data folder the shell cannot write, such as one kept for another user, sends the child to
  // the default folder.
  if (!writable(data_dir)) {
    cv::log_line("data dir " + q(data_dir) + " is not writable — using " + q(d0) + " for the shell child");
    child_dir = d0;
  }
  return spawn_fallback_service(workspace, sc.node, sc.entry, child_dir, slot);
}

}  // namespace cv::service
