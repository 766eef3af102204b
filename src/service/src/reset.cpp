#include "cv/service/reset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

namespace cv::service {

using namespace detail;

namespace {

constexpr std::string_view kNotBack = "清除数据后节点未能启动";

std::string q(const fs::path& p) { return cv::quoted(p.native()); }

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
  const std::string http = http_url(def ? def->port : read_server_port(data_dir).value_or(kDefaultPort));

  // The folder is opened once, before anything stops: the wipe acts on what was checked here.
  cv::UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st {};
  const bool opened = dir.valid() && ::fstat(dir.get(), &dir_st) == 0;
  // A unit systemd did not load names no folder anyone can trust.
  std::optional<std::string> refusal =
      def && def->unusable ? std::optional<std::string>("systemd 未加载服务单元 " + q(def->path) + "（" + *def->unusable + "），未清除数据")
      : def && def->data_dir_unknown
          ? std::optional<std::string>("无法确定服务单元 " + q(def->path) + " 的数据目录（" + *def->data_dir_unknown + "），未清除数据")
          : wipe_refusal(data_dir, opened ? &dir_st : nullptr, workspace);
  if (refusal) {
    // Nothing was stopped or deleted; the running server stays as it is.
    cv::log_line("debug reset failed: " + *refusal);
    ResetOutcome out;
    out.node.http = http;
    out.node.data_dir = data_dir;
    out.node.error = *refusal;
    return out;
  }
  if (release_child) release_child(http);

  WipeOutcome wipe;
  if (def) {
    // A unit that may still run is not wiped: its server would write on.
    if (auto err = stop(*def)) wipe.error = "服务单元 " + q(def->path) + " 未能停止（" + *err + "），未清除数据";
    else pause(std::chrono::milliseconds(300));
  }
  if (!wipe.error) {
    wipe = opened ? wipe_data_dir(dir.get(), data_dir) : wipe_data_dir(data_dir);
    dir.reset();
  }
  if (wipe.error) cv::log_line("debug reset failed: " + *wipe.error);
  else cv::log_line("debug reset: removed " + std::to_string(wipe.removed) + " entries from " + q(data_dir));

  ResetOutcome out;
  // Whatever comes back, a wipe that left something is what the answer says.
  out.failure = wipe.error;
  // A child that dies while it starts ends the wait at once.
  if (!def) {
    out.node = spawn_fallback_service(workspace, sc.node, sc.entry, data_dir, wipe.error, true, {}, owner);
    return out;
  }
  if (auto err = start(*def)) {
    cv::log_line("debug reset: restart failed: " + *err);
    out.node = ensure_stopped_state(std::move(*def), wipe.error ? wipe.error : err);
    return out;
  }
  for (int i = 0; i < 30; ++i) {
    // Only the unit's new server: it knows the key it has just written.
    if (auto p = probe(data_dir, &*def, true)) {
      out.node = ready_service(std::move(*def), *p, wipe.error);
      return out;
    }
    pause(std::chrono::seconds(1));
  }
  cv::log_line("debug reset: " + std::string(kNotBack));
  out.node = ensure_stopped_state(std::move(*def), wipe.error ? wipe.error : std::optional<std::string>(kNotBack));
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
