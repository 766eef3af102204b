// Command-line driver of the agent server manager for scenario tests and
// manual checks. Prints one JSON object per run on standard output.
//
//   svc_driver [--resource-dir DIR] COMMAND ARGS...
//     ensure WORKSPACE [--hold]        run ensure; --hold keeps a child until stdin closes
//     ensure-reset WORKSPACE           ensure, then "reset_node_data" in the same process
//     reset                            "reset_node_data" through the dispatcher
//     serve WORKSPACE                  ensure, then watch the child (restarted when it ends) and
//                                      take lines on stdin: "reset" or "state"; each prints one
//                                      record; the run ends when stdin closes
//     set-workspace WORKSPACE
//     probe DATA_DIR
//     resolve-port DATA_DIR START
//     http-get PORT PATH [KEY]
//     listener-trust PORT user|system  how far the listener on PORT is trusted with keys
//     write-unit user|system PATH DATA_DIR LOG PORT
//     parse-unit user|system PATH
//     discover
//     sidecar-paths
//     refresh-runtime RUNTIME WORKSPACE NODE ENTRY
//     outdated DATA_DIR PORT ENTRY
//
// SVC_TIME_SCALE (a factor, e.g. 0.02) shortens every pause of the manager;
// the pauses taken are always reported under "pauses" (milliseconds -> count).
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "cv/core/dispatch.hpp"
#include "cv/core/json.hpp"
#include "cv/service/http.hpp"
#include "cv/service/service.hpp"

using namespace cv::service;
using cv::Json;

namespace {

std::mutex g_mu;
std::map<long long, int> g_pauses;

void install_clock() {
  double scale = 1.0;
  if (const char* s = std::getenv("SVC_TIME_SCALE")) scale = std::atof(s);
  set_sleep_hook([scale](std::chrono::milliseconds d) {
    {
      std::lock_guard lk(g_mu);
      ++g_pauses[d.count()];
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(static_cast<double>(d.count()) * scale));
  });
}

Json pauses_json() {
  std::lock_guard lk(g_mu);
  Json j = Json::object();
  for (auto& [ms, n] : g_pauses) j[std::to_string(ms)] = n;
  return j;
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json node_json(const LocalNode& n) {
  Json j = Json::object();
  j["http"] = n.http;
  j["dataDir"] = n.data_dir.native();
  j["adminKey"] = n.admin_key;
  j["tenantKey"] = n.tenant_key;
  j["error"] = opt_text(n.error);
  j["childPid"] = n.child ? Json(n.child->pid()) : Json(nullptr);
  return j;
}

Json def_json(const ServiceDef& d) {
  Json j = Json::object();
  j["path"] = d.path.native();
  j["dataDir"] = d.data_dir.native();
  j["log"] = d.log.native();
  j["port"] = d.port;
  j["managed"] = d.managed;
  j["kind"] = std::string(kind_name(d.kind));
  j["unusable"] = opt_text(d.unusable);
  j["dataDirUnknown"] = opt_text(d.data_dir_unknown);
  return j;
}

Kind kind_arg(const std::string& s) { return s == "system" ? Kind::SystemdSystem : Kind::SystemdUser; }

Json dispatch_reset(cv::Dispatcher& d) {
  std::promise<cv::Reply> done;
  auto fut = done.get_future();
  cv::Invocation inv;
  inv.command = "reset_node_data";
  inv.window = "main";
  d.dispatch(std::move(inv), [&done](cv::Reply r) { done.set_value(std::move(r)); });
  cv::Reply r = fut.get();
  Json j = Json::object();
  j["ok"] = r.ok;
  if (r.ok) j["value"] = r.value;
  else j["error"] = r.error;
  return j;
}

// What the pages were handed, in order: {"from": "watch"|"reset", http, adminKey, tenantKey}.
struct Pages {
  std::mutex mu;
  Json list = Json::array();
  void add(const char* from, const ResetResult& r) {
    Json j = to_json(r);
    j["from"] = from;
    std::lock_guard lk(mu);
    list.push_back(std::move(j));
  }
  Json get() {
    std::lock_guard lk(mu);
    return list;
  }
};

Json child_of(ServerProcess& server) {
  auto pid = server.child_pid();
  return pid ? Json(*pid) : Json(nullptr);
}

// The shell's watch and reset on one server slot. The child's end is polled
// here where the shell waits on a pidfd; restarts are not limited.
int serve(const std::string& workspace) {
  auto server = std::make_shared<ServerProcess>();
  Pages pages;
  LocalNode n = ensure(workspace);
  Json out = Json::object();
  out["node"] = node_json(n);
  server->replace(std::move(n.child));
  std::cout << cv::dump_compact(out) << std::endl;

  ChildWatch watch;
  watch.server = server;
  watch.hand_over = [&pages](const ResetResult& r) { pages.add("watch", r); };
  watch.may_start_again = [] { return true; };
  watch.workspace = [workspace] { return workspace; };
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    while (!stop) {
      child_may_have_ended(watch);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  cv::Dispatcher d;
  register_service_commands(d, *server, [&pages](const ResetResult& r) { pages.add("reset", r); });
  std::string line;
  while (std::getline(std::cin, line)) {
    Json rec = Json::object();
    if (line == "reset") rec["reset"] = dispatch_reset(d);
    rec["child"] = child_of(*server);
    rec["pages"] = pages.get();
    std::cout << cv::dump_compact(rec) << std::endl;
  }
  stop = true;
  poll.join();
  server->kill_at_exit();
  return 0;
}

int usage() {
  std::cerr << "usage: svc_driver [--resource-dir DIR] COMMAND ARGS... (see the source)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "--resource-dir") {
    RESOURCE_DIR.set(a[1]);
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) return usage();
  install_clock();
  const std::string cmd = a[0];
  Json out = Json::object();
  ServerProcess server;
  std::vector<Json> resets_seen;

  if (cmd == "ensure" && a.size() >= 2) {
    LocalNode n = ensure(a[1]);
    out["node"] = node_json(n);
    server.replace(std::move(n.child));
    if (a.size() >= 3 && a[2] == "--hold") {
      out["pauses"] = pauses_json();
      std::cout << cv::dump_compact(out) << std::endl;
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      server.kill_at_exit();
      return 0;
    }
  } else if (cmd == "ensure-reset" && a.size() >= 2) {
    LocalNode n = ensure(a[1]);
    out["node"] = node_json(n);
    server.replace(std::move(n.child));
    cv::Dispatcher d;
    register_service_commands(d, server, [&](const ResetResult& r) { resets_seen.push_back(to_json(r)); });
    out["reset"] = dispatch_reset(d);
    out["childAfter"] = child_of(server);
    out["onReset"] = resets_seen;
  } else if (cmd == "serve" && a.size() >= 2) {
    return serve(a[1]);
  } else if (cmd == "reset") {
    cv::Dispatcher d;
    register_service_commands(d, server, [&](const ResetResult& r) { resets_seen.push_back(to_json(r)); });
    out["reset"] = dispatch_reset(d);
    out["childAfter"] = child_of(server);
    out["onReset"] = resets_seen;
  } else if (cmd == "set-workspace" && a.size() >= 2) {
    set_workspace(server, a[1]);
    out["done"] = true;
  } else if (cmd == "probe" && a.size() >= 2) {
    auto p = probe(a[1], nullptr);
    out["port"] = p ? Json(*p) : Json(nullptr);
  } else if (cmd == "resolve-port" && a.size() >= 3) {
    auto p = resolve_port_from(a[1], static_cast<std::uint16_t>(std::stoul(a[2])));
    out["port"] = p ? Json(*p) : Json(nullptr);
  } else if (cmd == "listener-trust" && a.size() >= 3) {
    const auto port = static_cast<std::uint16_t>(std::stoul(a[1]));
    const char* names[] = {"none", "own", "through_admin_file"};
    out["trust"] = names[static_cast<int>(listener_trust(port, kind_arg(a[2]) == Kind::SystemdSystem, std::nullopt))];
  } else if (cmd == "http-get" && a.size() >= 3) {
    std::optional<std::string_view> key;
    if (a.size() >= 4) key = a[3];
    auto ans = http_get(static_cast<std::uint16_t>(std::stoul(a[1])), a[2], key);
    if (ans) {
      out["status"] = ans->status;
      out["body"] = ans->body;
    } else {
      out["status"] = nullptr;
    }
  } else if (cmd == "write-unit" && a.size() >= 6) {
    ServiceDef d;
    d.kind = kind_arg(a[1]);
    d.path = a[2];
    d.data_dir = a[3];
    d.log = a[4];
    d.port = static_cast<std::uint16_t>(std::stoul(a[5]));
    d.managed = true;
    out["error"] = opt_text(write_service_def(d));
  } else if (cmd == "parse-unit" && a.size() >= 3) {
    out["def"] = def_json(parse_unit(a[2], kind_arg(a[1])));
  } else if (cmd == "discover") {
    auto d = discover();
    out["def"] = d ? def_json(*d) : Json(nullptr);
  } else if (cmd == "sidecar-paths") {
    auto p = sidecar_paths();
    out["node"] = p.node.native();
    out["entry"] = p.entry.native();
  } else if (cmd == "refresh-runtime" && a.size() >= 5) {
    out["error"] = opt_text(refresh_runtime(a[1], a[2], a[3], a[4]));
  } else if (cmd == "outdated" && a.size() >= 4) {
    auto o = outdated_engine(a[1], static_cast<std::uint16_t>(std::stoul(a[2])), a[3]);
    out["outdated"] = o ? Json::array({o->first, o->second}) : Json(nullptr);
  } else {
    return usage();
  }
  out["pauses"] = pauses_json();
  std::cout << cv::dump_compact(out) << std::endl;
  // Like the shell at exit: the own server child does not outlive us.
  server.kill_at_exit();
  return 0;
}
