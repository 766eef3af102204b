#include "cv/service/reset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "cv/core/fs.hpp"
#include "cv/core/quote.hpp"
#include "cv/core/unique_fd.hpp"
#include "cv/service/probe.hpp"
#include "cv/service/runtime.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "files.hpp"
#include "folder_proof.hpp"
#include "unit_processes.hpp"

namespace cv::service {

using namespace detail;

namespace {

constexpr std::string_view kNotBack = "清除数据后节点未能启动";

std::string q(const fs::path& p) { return cv::quoted(p.native()); }

// A folder for the log: as the server was given it, and where that differs
// (a relative path, another root or mounts), the host folder the shell opened.
std::string folder_text(const fs::path& given, const fs::path& host) {
  if (given.empty() || given == host) return q(host);
  return q(given) + " (" + q(host) + ")";
}

// A folder open at `fd` as a path the probe can read through.
fs::path through(const cv::UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

std::string unit_refusal(const ServiceDef& def, const std::string& why) {
  return "无法确定服务单元 " + q(def.path) + " 的数据目录（" + why + "），未清除数据";
}

// The folder a reset may wipe, opened before anything stops, or why none.
struct Target {
  cv::UniqueFd dir;
  fs::path shown;
  std::optional<std::string> refusal;
  fs::path given;  // as the server was given it
};

Target refused(std::string why) { return {cv::UniqueFd(), {}, std::move(why), {}}; }

Target proved(FolderProof proof, const std::function<std::string(const std::string&)>& refusal) {
  if (!proof.folder) return refused(refusal(proof.why));
  return {std::move(proof.folder->dir), std::move(proof.folder->shown), std::nullopt, std::move(proof.folder->given)};
}

Target opened_as_read(const fs::path& data_dir) {
  Target t{cv::UniqueFd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), data_dir, std::nullopt,
           data_dir};
  return t;
}

// A unit that does not run is started first (the reset starts it after the
// wipe anyway) so that its server shows its folder; the reset stops it again
// before the wipe. Only a unit that does not come up is read as written.
Target started_unit_folder(const ServiceDef& def, std::uint16_t port) {
  const std::string unit(kServiceName);
  const StartWatch watch = watch_start(def.kind);
  if (!systemctl(def.kind, {"daemon-reload"}) && !systemctl(def.kind, {"start", "--no-block", unit})) {
    for (int i = 0; i < 30; ++i) {
      pause(std::chrono::seconds(1));
      FolderProof proof = prove_folder(control_group_pids(unit_control_group(def.kind)), port,
                                       def.kind == Kind::SystemdSystem);
      if (!proof.none_yet) {
        Target t = proved(std::move(proof), [&](const std::string& why) { return unit_refusal(def, why); });
        // Left as it was found: stopped.
        if (t.refusal) stop(def);
        return t;
      }
      // A unit that failed or ended does not come up.
      if (start_gave_up(watch)) break;
    }
  }
  stop(def);
  cv::log_line("debug reset: the unit did not come up; its folder is read from the unit");
  // Read, never seen: only a start that leaves nothing to guess names the folder.
  if (def.start_not_plain) return refused(unit_refusal(def, *def.start_not_plain));
  if (def.data_dir_unknown) return refused(unit_refusal(def, *def.data_dir_unknown));
  return opened_as_read(def.data_dir);
}

// A running server shows its folder: the unit's listener in its control
// group, the shell's child in its process group. Only what does not run is
// taken as the unit or the shell names it.
Target target_folder(const std::optional<ServiceDef>& def, const fs::path& data_dir, std::uint16_t port,
                     ServerProcess* owner) {
  if (def && def->unusable)
    // A unit systemd did not load names no folder anyone can trust.
    return refused("systemd 未加载服务单元 " + q(def->path) + "（" + *def->unusable + "），未清除数据");
  if (def) {
    const std::string group = unit_control_group(def->kind);
    if (!group.empty())
      return proved(prove_folder(control_group_pids(group), port, def->kind == Kind::SystemdSystem),
                    [&](const std::string& why) { return unit_refusal(*def, why); });
    return started_unit_folder(*def, port);
  }
  if (auto pid = owner ? owner->running_child_pid() : std::nullopt) {
    FolderProof proof = prove_folder(process_group_pids(*pid), port, false, data_dir);
    // A child that was ending (killed a moment ago) proves nothing, and needs no proof once it has ended.
    for (int i = 0; !proof.folder && i < 25 && owner->running_child_pid(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (proof.folder || owner->running_child_pid())
      return proved(std::move(proof), [](const std::string& why) {
        return "无法确定节点服务的数据目录（" + why + "），未清除数据";
      });
  }
  // No server of ours runs: the folder is the one the shell starts its children with.
  return opened_as_read(data_dir);
}

// The unit's server after the restart, when it was proved to use another
// folder than the wiped one: that folder.
std::optional<ProvedFolder> moved_folder(const ServiceDef& def, std::uint16_t port, const cv::UniqueFd& wiped) {
  FolderProof again = prove_folder(control_group_pids(unit_control_group(def.kind)), port,
                                   def.kind == Kind::SystemdSystem);
  if (!again.folder || same_folder(again.folder->dir.get(), wiped.get())) return std::nullopt;
  return std::move(again.folder);
}

// Starts the unit again and waits for its server in the wiped folder.
ResetOutcome restart_unit(ServiceDef def, const cv::UniqueFd& wiped, const fs::path& shown, const fs::path& given,
                          std::optional<std::string> wipe_error) {
  ResetOutcome out;
  out.failure = wipe_error;
  // Only queued: a unit whose start job never ends (a oneshot running the
  // server) must not hold the reset; the probes below wait for the server.
  // A start that ran and gave up (a new invocation, failed) ends the wait.
  const StartWatch watch = watch_start(def.kind);
  if (auto err = start(def)) {
    cv::log_line("debug reset: restart failed: " + *err);
    out.node = ensure_stopped_state(std::move(def), wipe_error ? wipe_error : err);
    return out;
  }
  const std::uint16_t port = def.port;
  def.data_dir = wiped.valid() ? through(wiped) : shown;
  for (int i = 0; i < 30; ++i) {
    // Only the unit's new server: it knows the key it has just written.
    if (auto p = probe(def.data_dir, &def, true)) {
      out.node = ready_service(std::move(def), *p, wipe_error, folder_text(given, shown));
      out.node.data_dir = shown;
      return out;
    }
    if (auto other = wiped.valid() ? moved_folder(def, port, wiped) : std::nullopt) {
      const std::string moved = "清除数据后节点使用了另一个数据目录 " + q(other->shown) + "，它未被清除";
      cv::log_line("debug reset failed: " + moved);
      def.data_dir = through(other->dir);
      out.node = ready_service(std::move(def), port, wipe_error, folder_text(other->given, other->shown));
      out.node.data_dir = other->shown;
      if (!out.failure) out.failure = moved;
      return out;
    }
    if (start_gave_up(watch)) break;
    pause(std::chrono::seconds(1));
  }
  cv::log_line("debug reset: " + std::string(kNotBack));
  out.node = ensure_stopped_state(std::move(def), wipe_error ? wipe_error : std::optional<std::string>(kNotBack));
  out.node.data_dir = shown;
  return out;
}

}  // namespace

cv::Json to_json(const ResetResult& r) {
  cv::Json j = cv::Json::object();
  j["http"] = r.http;
  j["adminKey"] = r.admin_key;
  j["tenantKey"] = r.tenant_key;
  return j;
}

ResetResult access_of(const LocalNode& node) { return {node.http, node.admin_key, node.tenant_key}; }

ResetOutcome reset_data(std::string_view workspace, const std::function<void(const std::string&)>& release_child,
                        ServerProcess* owner) {
  const SidecarPaths sc = sidecar_paths();
  std::optional<ServiceDef> def = discover();
  const fs::path data_dir = def ? def->data_dir : default_data_dir();
  const std::uint16_t port = def ? def->port : read_server_port(data_dir).value_or(kDefaultPort);
  const std::string http = http_url(port);

  // The folder is found and opened once, before anything stops: the wipe acts on what was proved here.
  Target target = target_folder(def, data_dir, port, owner);
  struct stat dir_st {};
  const bool opened = target.dir.valid() && ::fstat(target.dir.get(), &dir_st) == 0;
  if (!target.refusal) target.refusal = wipe_refusal(target.shown, opened ? &dir_st : nullptr, workspace);
  if (target.refusal) {
    // Nothing was stopped or deleted; the running server stays as it is.
    cv::log_line("debug reset failed: " + *target.refusal);
    ResetOutcome out;
    out.node.http = http;
    out.node.data_dir = data_dir;
    out.node.error = *target.refusal;
    return out;
  }
  if (release_child) release_child(http);

  WipeOutcome wipe;
  if (def) {
    // A unit that may still run is not wiped: its server would write on.
    if (auto err = stop(*def)) wipe.error = "服务单元 " + q(def->path) + " 未能停止（" + *err + "），未清除数据";
    else pause(std::chrono::milliseconds(300));
  }
  if (!wipe.error) wipe = opened ? wipe_data_dir(target.dir.get(), target.shown) : wipe_data_dir(target.shown);
  if (wipe.error) cv::log_line("debug reset failed: " + *wipe.error);
  else cv::log_line("debug reset: removed " + std::to_string(wipe.removed) + " entries from " +
                    folder_text(target.given, target.shown));

  if (def) return restart_unit(std::move(*def), target.dir, target.shown, target.given, wipe.error);
  // A child that dies while it starts ends the wait at once.
  ResetOutcome out;
  // Whatever comes back, a wipe that left something is what the answer says.
  out.failure = wipe.error;
  out.node = spawn_fallback_service(workspace, sc.node, sc.entry, data_dir, wipe.error, true, {}, owner);
  return out;
}

void set_workspace(ServerProcess& owner, std::string_view workspace) {
  // The unit is restarted as a reset would: never beside one.
  auto serial = owner.exclusive();
  auto def = discover();
  if (!def) return;
  if (!def->managed) {
    cv::log_line("node service is managed outside the desktop app; workspace unchanged");
    return;
  }
  if (auto err = write_runtime_env(def->data_dir / "runtime", workspace, def->data_dir)) {
    cv::log_line("failed to persist workspace: " + *err);
    return;
  }
  if (auto err = systemctl(def->kind, {"restart", std::string(kServiceName)})) {
    cv::log_line("failed to restart service after workspace change: " + *err);
    return;
  }
  for (int i = 0; i < 10; ++i) {
    if (probe(def->data_dir, &*def)) return;
    pause(std::chrono::seconds(1));
  }
}

void register_service_commands(cv::Dispatcher& dispatcher, ServerProcess& server,
                               std::function<void(const ResetResult&)> on_reset) {
  dispatcher.add("reset_node_data", cv::RunOn::async, [&server, on_reset](const cv::Invocation&) -> cv::Reply {
    // One reset at a time: two overlapping wipes and restarts would race for
    // the data directory and the child slot.
    auto serial = server.exclusive();
    const std::string workspace = cv::workspace_dir(cv::read_prefs());
    bool released = false;
    ResetOutcome outcome = reset_data(workspace, [&server, &released, &on_reset](const std::string& http) {
      released = true;
      // One owner of the server: a restart in flight gives up, and its child
      // is stopped with ours before anything is wiped or started.
      server.stop_for_reset();
      // Whoever takes the port now must not get the keys.
      if (on_reset) on_reset(ResetResult{http, "", ""});
    }, &server);
    LocalNode& node = outcome.node;
    // A refused wipe released nothing: the running child stays where it is,
    // and so do the pages.
    if (!released) return cv::Reply::failure(node.error.value_or(std::string(kNotBack)));
    server.put_in(node.held);
    // The pages follow the server that runs now; keys only where it passed the owner check.
    const ResetResult r = access_of(node);
    if (on_reset) on_reset(r);
    if (outcome.failure) return cv::Reply::failure(*outcome.failure);
    if (!node.admin_key.empty()) return cv::Reply::success(to_json(r));
    return cv::Reply::failure(node.error.value_or(std::string(kNotBack)));
  });
}

}  // namespace cv::service
