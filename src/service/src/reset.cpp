#include "cv/service/reset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "cv/core/fs.hpp"
#include "cv/core/quote.hpp"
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

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path base = p.empty() ? fs::current_path(ec) : p;
  fs::path c = fs::weakly_canonical(base, ec);
  if (ec) c = fs::absolute(base, ec).lexically_normal();
  return c;
}

// Every mount point of our mount namespace, as /proc/self/mountinfo names them.
std::set<std::string> mount_points() {
  std::set<std::string> out;
  auto text = cv::read_file("/proc/self/mountinfo");
  if (!text) return out;
  size_t i = 0;
  while (i < text->size()) {
    size_t end = text->find('\n', i);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + i, end - i);
    i = end + 1;
    // The fifth field, with "\040" and its kin for blanks and backslashes.
    size_t f = 0;
    for (int n = 0; n < 4 && f != std::string_view::npos; ++n) f = line.find(' ', f + (n ? 1 : 0));
    if (f == std::string_view::npos) continue;
    std::string_view field = line.substr(f + 1, line.find(' ', f + 1) - f - 1);
    std::string point;
    for (size_t k = 0; k < field.size(); ++k) {
      if (field[k] == '\\' && k + 3 < field.size()) {
        point += static_cast<char>((field[k + 1] - '0') * 64 + (field[k + 2] - '0') * 8 + (field[k + 3] - '0'));
        k += 3;
      } else {
        point += field[k];
      }
    }
    out.insert(std::move(point));
  }
  return out;
}

// Removes `p` and what lies below it on device `dev`; a mount point, or
// anything on another device, is left and noted in `out.left`. 0 or the errno.
int remove_tree(const fs::path& p, dev_t dev, const std::set<std::string>& mounts, WipeOutcome& out) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (st.st_dev != dev || (S_ISDIR(st.st_mode) && mounts.count(resolved(p).native()))) {
    out.left.push_back(p);
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    const size_t left_before = out.left.size();
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return ec.value();
    for (const auto& c : children)
      if (int e = remove_tree(c, dev, mounts, out)) return e;
    // A folder that still holds what was left stays too.
    if (out.left.size() > left_before) return 0;
    if (::rmdir(p.c_str()) != 0) return errno;
  } else if (::unlink(p.c_str()) != 0) {
    return errno;
  }
  return 0;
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

std::optional<std::string> wipe_refusal(const fs::path& data_dir, std::string_view workspace) {
  const fs::path target = resolved(data_dir);
  struct stat target_st {};
  const bool exists = ::stat(data_dir.c_str(), &target_st) == 0;
  const fs::path guarded[] = {fs::path("/"), home(), cv::home_dir(), fs::path(std::string(workspace)), cv::state_dir()};
  for (const auto& g : guarded) {
    if (g.empty()) continue;
    // The guarded folder and each folder above it, by path and by device and
    // inode: no other path, link or bind mount of one of them reaches the wipe.
    for (fs::path p = resolved(g);; p = p.parent_path()) {
      struct stat st {};
      if (same_path(p, target) ||
          (exists && ::stat(p.c_str(), &st) == 0 && st.st_dev == target_st.st_dev && st.st_ino == target_st.st_ino))
        return "拒绝清除数据目录 " + q(data_dir) + "：它是根目录、主目录、工作区或状态目录，或包含其中之一";
      if (p.empty() || p == p.parent_path()) break;
    }
  }
  return std::nullopt;
}

WipeOutcome wipe_data_dir(const fs::path& data_dir) {
  WipeOutcome out;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) {
    out.error = "读取数据目录失败 " + q(data_dir) + "：" + cv::os_error(ec.value());
    return out;
  }
  // Whatever a unit names, only a folder the server has written to is wiped:
  // a misread unit must never cost the user a program or a home folder. Only
  // the server's own files mark it: a program's source may well hold a folder
  // called "tenants", and a link can be put anywhere.
  std::vector<fs::path> doomed;
  bool servers = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (name == "runtime") continue;
    if (name == "admin.json" || name == "server-port") {
      struct stat st {};
      servers = servers || (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
    doomed.push_back(it->path());
  }
  if (ec) {
    out.error = "读取数据目录条目失败 " + q(data_dir) + "：" + cv::os_error(ec.value());
    return out;
  }
  if (!doomed.empty() && !servers) {
    out.error = "数据目录里没有节点服务的文件，未清除 " + q(data_dir);
    return out;
  }
  struct stat top {};
  ::stat(data_dir.c_str(), &top);
  const std::set<std::string> mounts = mount_points();
  for (const fs::path& p : doomed) {
    const size_t left_before = out.left.size();
    if (auto e = remove_tree(p, top.st_dev, mounts, out)) {
      out.error = "删除 " + q(p) + " 失败：" + cv::os_error(e);
      return out;
    }
    if (out.left.size() == left_before) ++out.removed;
  }
  if (!out.left.empty()) {
    std::string list;
    for (const auto& l : out.left) list += (list.empty() ? "" : "、") + q(l);
    out.error = "数据目录中挂载的其他文件系统未清除：" + list;
  }
  return out;
}

LocalNode reset_data(std::string_view workspace, const std::function<void(const std::string&)>& release_child,
                     ServerProcess* owner) {
  const SidecarPaths sc = sidecar_paths();
  std::optional<ServiceDef> def = discover();
  const fs::path data_dir = def ? def->data_dir : default_data_dir();
  const std::string http = http_url(def ? def->port : read_server_port(data_dir).value_or(kDefaultPort));

  // A unit systemd did not load names no folder anyone can trust.
  std::optional<std::string> refusal =
      def && def->unusable ? std::optional<std::string>("systemd 未加载服务单元 " + q(def->path) + "（" + *def->unusable + "），未清除数据")
      : def && def->data_dir_unknown
          ? std::optional<std::string>("无法确定服务单元 " + q(def->path) + " 的数据目录（" + *def->data_dir_unknown + "），未清除数据")
          : wipe_refusal(data_dir, workspace);
  if (refusal) {
    // Nothing was stopped or deleted; the running server stays as it is.
    cv::log_line("debug reset failed: " + *refusal);
    LocalNode out;
    out.http = http;
    out.data_dir = data_dir;
    out.error = *refusal;
    return out;
  }
  if (release_child) release_child(http);

  if (def) {
    stop(*def);
    pause(std::chrono::milliseconds(300));
  }
  WipeOutcome wipe = wipe_data_dir(data_dir);
  if (wipe.error) cv::log_line("debug reset failed: " + *wipe.error);
  else cv::log_line("debug reset: removed " + std::to_string(wipe.removed) + " entries from " + q(data_dir));

  // A child that dies while it starts ends the wait at once.
  if (!def) return spawn_fallback_service(workspace, sc.node, sc.entry, data_dir, wipe.error, true, {}, owner);

  if (auto err = start(*def)) {
    cv::log_line("debug reset: restart failed: " + *err);
    return ensure_stopped_state(std::move(*def), wipe.error ? wipe.error : err);
  }
  for (int i = 0; i < 30; ++i) {
    // Only the unit's new server: it knows the key it has just written.
    if (auto p = probe(data_dir, &*def, true)) return ready_service(std::move(*def), *p, wipe.error);
    pause(std::chrono::seconds(1));
  }
  cv::log_line("debug reset: " + std::string(kNotBack));
  return ensure_stopped_state(std::move(*def), wipe.error ? wipe.error : std::optional<std::string>(kNotBack));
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
    LocalNode node = reset_data(workspace, [&server, &released, &on_reset](const std::string& http) {
      released = true;
      // One owner of the server: a restart in flight gives up, and its child
      // is stopped with ours before anything is wiped or started.
      server.stop_for_reset();
      // Whoever takes the port now must not get the keys.
      if (on_reset) on_reset(ResetResult{http, "", ""});
    }, &server);
    // A refused wipe released nothing: the running child stays where it is,
    // and so do the pages.
    if (!released) return cv::Reply::failure(node.error.value_or(std::string(kNotBack)));
    server.put_in(node.held);
    // The pages follow the server that runs now; keys only where it passed the owner check.
    const ResetResult r = access_of(node);
    if (on_reset) on_reset(r);
    if (!node.admin_key.empty()) return cv::Reply::success(to_json(r));
    return cv::Reply::failure(node.error.value_or(std::string(kNotBack)));
  });
}

}  // namespace cv::service
