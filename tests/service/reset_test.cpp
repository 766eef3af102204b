#include "cv/service/reset.hpp"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "cv/core/process.hpp"
#include "cv/service/watch.hpp"
#include "support.hpp"

using namespace cv::service;
using namespace svc_test;

class ServiceReset : public ServiceEnv {};

TEST_F(ServiceReset, WipeRefusesDangerousFolders) {
  const fs::path home = root_ / "home";
  const fs::path state = root_ / "state";
  const fs::path ws = root_ / "work" / "ws";
  fs::create_directories(ws);
  fs::create_directories(home / ".corvane_data");
  fs::create_symlink(home, root_ / "home-link");
  struct Case {
    const char* name;
    fs::path data;
    bool refused;
  } cases[] = {
      {"root", "/", true},
      {"home", home, true},
      {"home with a trailing slash", home.string() + "/", true},
      {"a link to home", root_ / "home-link", true},
      {"home through ..", home / ".corvane_data" / "..", true},
      {"the workspace", ws, true},
      {"above the workspace", root_ / "work", true},
      {"the state directory", state, true},
      {"above everything", root_, true},
      {"the usual data directory", home / ".corvane_data", false},
      {"inside the workspace", ws / "data", false},
      {"a sibling", root_ / "other", false},
  };
  for (const auto& c : cases) {
    auto r = wipe_refusal(c.data, ws.string());
    EXPECT_EQ(r.has_value(), c.refused) << c.name;
    if (r) {
      EXPECT_EQ(*r, "拒绝清除数据目录 \"" + c.data.string() + "\"：它是根目录、主目录、工作区或状态目录，或包含其中之一")
          << c.name;
    }
  }
  // A relative HOME is no home the units get, yet it is the one the shell's
  // own paths take: that folder is refused too.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  setenv("HOME", "rel-home", 1);
  fs::create_directories(root_ / "rel-home");
  EXPECT_TRUE(wipe_refusal(root_ / "rel-home", ws.string())) << "a relative HOME";
  fs::current_path(cwd);
}

TEST_F(ServiceReset, WipeKeepsRuntimeAndLinkTargets) {
  const fs::path data = root_ / "data";
  write_text(data / "runtime" / "tenant.key", "seed");
  write_text(data / "admin.json", "{}");
  write_text(data / "tenants" / "a" / "config.json", "{}");
  write_text(root_ / "outside" / "keep.txt", "keep");
  fs::create_symlink(root_ / "outside", data / "link");
  fs::create_symlink(root_ / "gone", data / "dangling");

  WipeOutcome w = wipe_data_dir(data);
  EXPECT_EQ(w.error, std::nullopt);
  EXPECT_EQ(w.removed, 4u);
  EXPECT_EQ(read_text(data / "runtime" / "tenant.key"), "seed");
  EXPECT_EQ(read_text(root_ / "outside" / "keep.txt"), "keep");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"runtime"});

  w = wipe_data_dir(data);
  EXPECT_EQ(w.removed, 0u);
  EXPECT_EQ(w.error, std::nullopt);

  w = wipe_data_dir(root_ / "missing");
  ASSERT_TRUE(w.error);
  EXPECT_EQ(*w.error, "读取数据目录失败 \"" + (root_ / "missing").string() + "\"：No such file or directory (os error 2)");
}

// However a unit was read, a folder the server never wrote to is not wiped.
TEST_F(ServiceReset, WipeOnlyTheServersFolder) {
  // A program folder named as the working folder of a hand-written unit: its
  // source holds a folder called "tenants", and links or folders under the
  // server's file names are not the server's files either.
  const fs::path program = root_ / "opt" / "agent";
  write_text(program / "server.js", "js");
  write_text(program / "node_modules" / "m" / "index.js", "m");
  write_text(program / "tenants" / "index.js", "t");
  write_text(program / "runtime" / "tenant.key", "seed");
  write_text(root_ / "elsewhere" / "admin.json", "{}");
  fs::create_symlink(root_ / "elsewhere" / "admin.json", program / "admin.json");
  fs::create_directories(program / "server-port");
  WipeOutcome w = wipe_data_dir(program);
  EXPECT_EQ(w.error, "数据目录里没有节点服务的文件，未清除 \"" + program.string() + "\"");
  EXPECT_EQ(w.removed, 0u);
  EXPECT_EQ(read_text(program / "server.js"), "js");
  EXPECT_EQ(read_text(program / "node_modules" / "m" / "index.js"), "m");
  EXPECT_EQ(read_text(program / "tenants" / "index.js"), "t");
  EXPECT_TRUE(fs::is_symlink(program / "admin.json"));
  EXPECT_TRUE(fs::is_directory(program / "server-port"));

  // Either of the server's own files, a regular file, marks its folder.
  for (const char* own : {"admin.json", "server-port"}) {
    const fs::path data = root_ / "data" / own;
    write_text(data / "sessions" / "s.json", "{}");
    write_text(data / "tenants" / "a" / "config.json", "{}");
    write_text(data / own, "x");
    w = wipe_data_dir(data);
    EXPECT_EQ(w.error, std::nullopt) << own;
    EXPECT_EQ(w.removed, 3u) << own;
    EXPECT_FALSE(fs::exists(data / "sessions")) << own;
    EXPECT_FALSE(fs::exists(data / own)) << own;
  }
}

// A same-user process swaps a folder being wiped for a link to another
// folder: the deletes stay in the folder that was opened.
TEST_F(ServiceReset, WipeStaysInTheFolderItOpened) {
  const fs::path data = root_ / "data";
  const fs::path outside = root_ / "outside";
  write_text(data / "admin.json", "{}");
  fs::create_directories(data / "sub");
  fs::create_directories(outside);
  // Enough entries that the swap lands while the folder is still being emptied.
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = "f" + std::to_string(i);
    write_text(data / "sub" / n, "x");
    write_text(outside / n, "keep");
  }
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (data / "sub").c_str(), IN_DELETE), 0);
  std::atomic<bool> swapped{false};
  std::thread racer([&] {
    char buf[4096];
    if (::read(watch, buf, sizeof buf) <= 0) return;
    std::error_code ec;
    fs::rename(data / "sub", data / "moved", ec);
    if (ec) return;
    fs::create_directory_symlink(outside, data / "sub", ec);
    swapped = !ec;
  });
  WipeOutcome w = wipe_data_dir(data);
  racer.join();
  ::close(watch);
  if (!swapped) GTEST_SKIP() << "the wipe ended before the swap";
  int kept = 0;
  for (auto& e : fs::directory_iterator(outside)) kept += e.is_regular_file();
  EXPECT_EQ(kept, kFiles) << "files deleted through the link";
  EXPECT_TRUE(fs::is_symlink(data / "sub"));
  EXPECT_EQ(w.error, "删除 \"" + (data / "sub").string() + "\" 失败：Not a directory (os error 20)");
}

TEST_F(ServiceReset, ResetResultKeyOrder) {
  EXPECT_EQ(cv::dump_compact(to_json(ResetResult{"http://127.0.0.1:8787", "a", "t"})),
            R"({"http":"http://127.0.0.1:8787","adminKey":"a","tenantKey":"t"})");
}

TEST_F(ServiceReset, ServerProcessNeverOrphansAChild) {
  auto sleeper = [] {
    cv::process::SpawnOptions o;
    o.argv = {"sleep", "60"};
    auto r = cv::process::spawn(o);
    EXPECT_TRUE(r.child);
    return ServerChild(std::move(*r.child));
  };
  ServerProcess sp;
  ServerChild a = sleeper();
  int pid_a = a.pid();
  sp.replace(std::move(a));
  ServerChild b = sleeper();
  int pid_b = b.pid();
  sp.replace(std::move(b));
  // The displaced child was killed and reaped: its pid no longer exists.
  EXPECT_EQ(::kill(pid_a, 0), -1);
  EXPECT_EQ(::kill(pid_b, 0), 0);
  sp.kill_at_exit();
  EXPECT_EQ(::kill(pid_b, 0), -1);
  EXPECT_FALSE(sp.child_pid());
  sp.kill_at_exit();  // nothing left: no harm
}

namespace {

// A stand-in server that never listens: it notes its pid in `pids`, starts a
// helper of its own whose pid goes to `pids`.helpers, and sleeps.
fs::path silent_server(const fs::path& dir, const fs::path& pids) {
  const fs::path script = dir / "node";
  write_text(script, "#!/bin/sh\nsleep 60 &\necho $! >> '" + pids.string() + ".helpers'\necho $$ >> '" +
                         pids.string() + "'\nexec sleep 60\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The manager's pauses wait here until the test lets them go on.
class SleepGate {
 public:
  SleepGate() {
    set_sleep_hook([this](std::chrono::milliseconds) {
      std::unique_lock lk(mu_);
      ++waited_;
      cv_.wait_for(lk, test_time::deadline(std::chrono::seconds(30)), [this] { return open_; });
    });
  }
  // True once a pause came to the gate: whatever was started before it is
  // in its owner's hands by then.
  bool reached() {
    std::lock_guard lk(mu_);
    return waited_ > 0;
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waited_ = 0;
};

std::vector<int> pids_in(const fs::path& file) {
  std::vector<int> out;
  std::istringstream in(read_text(file));
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

}  // namespace

// A server of ours on the port "server-port" names takes the key of
// "admin.json": still it is not the child just started, which never listens.
TEST_F(ServiceReset, StartedChildCountsOnlyOnItsOwnPort) {
  const fs::path data = root_ / "data";
  write_text(data / "admin.json", R"({"apiKey":"the-key"})");
  FakeServer other([](const std::string& req) {
    if (req.rfind("GET /healthz ", 0) == 0) return reply(200, R"({"status":"ok"})");
    if (req.find("Authorization: Bearer the-key\r\n") != std::string::npos) return reply(200, "{}");
    return reply(401, "{}");
  });
  write_text(data / "server-port", std::to_string(other.port()) + "\n");
  const fs::path node = silent_server(root_, root_ / "pids");
  LocalNode n = spawn_fallback_service((root_ / "ws").string(), node, root_ / "entry.js", data, std::nullopt);
  if (n.error == "no free port in 8787..=8807 (all in use)") GTEST_SKIP() << "the machine holds every port";
  EXPECT_FALSE(n.child) << "counted healthy at " << n.http;
  EXPECT_EQ(n.error, "managed server did not become healthy");
  const auto waits = pauses();
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000), 30);
  // The helper, orphaned once the child is gone, may wait as a zombie for whoever adopted it.
  auto pids = pids_in(root_ / "pids");
  for (int pid : pids_in(root_ / "pids.helpers")) pids.push_back(pid);
  EXPECT_FALSE(pids.empty());
  for (int pid : pids)
    EXPECT_TRUE(eventually([pid] { return ended(pid); })) << "the child that never answered is stopped, with its helper";
}

// The child watch restarts a child that ended; a reset that comes while the
// restart's child is probed stops that child before it goes on, and nothing
// the restart started is taken in or handed to the pages.
TEST_F(ServiceReset, ResetCancelsTheWatchsRestart) {
  const fs::path pids = root_ / "restarted";
  setenv("CORVANE_NODE_BIN", silent_server(root_, pids).c_str(), 1);
  setenv("CORVANE_SERVER_ENTRY", (root_ / "entry.js").c_str(), 1);
  // The restart's probes wait here until the test lets them go on.
  SleepGate gate;
  auto server = std::make_shared<ServerProcess>();
  cv::process::SpawnOptions o;
  o.argv = {"sleep", "60"};
  server->replace(ServerChild(std::move(*cv::process::spawn(o).child), root_ / "data", "http://127.0.0.1:8787"));
  const int first = *server->child_pid();

  std::mutex pages_mu;
  std::vector<ResetResult> pages;
  ChildWatch watch;
  watch.server = server;
  watch.hand_over = [&](const ResetResult& r) {
    std::lock_guard lk(pages_mu);
    pages.push_back(r);
  };
  watch.may_start_again = [] { return true; };
  watch.workspace = [this] { return (root_ / "ws").string(); };
  auto handed = [&] {
    std::lock_guard lk(pages_mu);
    return pages.size();
  };

  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    child_may_have_ended(watch);
    return handed() == 1;
  }));
  ASSERT_TRUE(eventually([&] { return !pids_in(pids).empty(); })) << "the restart started a child";
  // Probed: held by the owner, not only spawned.
  ASSERT_TRUE(eventually([&] { return gate.reached(); })) << "the restart probes its child";
  const int restarted = pids_in(pids)[0];

  auto reset = std::async(std::launch::async, [&] { server->stop_for_reset(); });
  EXPECT_TRUE(eventually([&] { return gone(restarted); })) << "the reset stopped the restart's child";
  gate.open();
  reset.get();
  EXPECT_TRUE(gone(restarted));
  EXPECT_EQ(pids_in(pids).size(), 1u) << "the restart gave up instead of starting again";
  EXPECT_FALSE(server->child_pid()) << "nothing the restart started was taken in";
  std::lock_guard lk(pages_mu);
  ASSERT_EQ(pages.size(), 1u) << "the pages got only the address without keys";
  EXPECT_EQ(pages[0].http, "http://127.0.0.1:8787");
  EXPECT_EQ(pages[0].admin_key, "");
  const std::string log = read_text(root_ / "state" / "logs" / "desktop.log");
  EXPECT_NE(log.find("managed server failed to start: the server was started or stopped elsewhere meanwhile"),
            std::string::npos)
      << log;
  // Every SIGKILL the shell sends a server is in the log with its pid and its path; the one sent
  // from outside is not.
  EXPECT_NE(log.find("stopping the server child (pid " + std::to_string(restarted) + "): a reset stops the server"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("stopping the server child (pid " + std::to_string(first) + ")"), std::string::npos) << log;
}

// The exit while a reset probes its new child: that child, not yet in the
// slot, is stopped with everything else, and the reset takes nothing in.
TEST_F(ServiceReset, ExitStopsTheResetsChildBeingProbed) {
  const fs::path pids = root_ / "started";
  setenv("CORVANE_NODE_BIN", silent_server(root_, pids).c_str(), 1);
  setenv("CORVANE_SERVER_ENTRY", (root_ / "entry.js").c_str(), 1);
  // An ordinary user's data directory, marked by the server's own files.
  setenv("PATH", (std::string(CV_FAKE_ID) + ":/usr/bin:/bin").c_str(), 1);
  cv::service::unit_detail::forget_uid();
  write_text(root_ / "home" / ".corvane_data" / "server-port", "8787\n");
  SleepGate gate;
  ServerProcess server;
  cv::Dispatcher d;
  register_service_commands(d, server, {});
  std::promise<cv::Reply> answered;
  cv::Invocation inv;
  inv.command = "reset_node_data";
  inv.window = "main";
  d.dispatch(std::move(inv), [&](cv::Reply r) { answered.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return !pids_in(pids).empty(); })) << "the reset started a child";
  const int child = pids_in(pids)[0];

  server.kill_at_exit();
  // The reset may have spawned it a moment before handing it to the owner, which then stops it
  // at once: still long before the reset's next probe, which the gate holds back.
  EXPECT_TRUE(eventually([&] { return gone(child); })) << "the exit stopped the reset's child";
  gate.open();
  cv::Reply r = answered.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(server.child_pid());
  EXPECT_EQ(pids_in(pids).size(), 1u);
}

// A workspace change restarts the unit under the lock of resets: never beside one.
TEST_F(ServiceReset, WorkspaceChangeWaitsForAReset) {
  setenv("PATH", (std::string(CV_FAKE_ID) + ":/usr/bin:/bin").c_str(), 1);
  cv::service::unit_detail::forget_uid();
  ServerProcess server;
  auto reset = server.exclusive();
  auto change = std::async(std::launch::async, [&] { set_workspace(server, (root_ / "ws").string()); });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the change went on while a reset held the lock";
  reset.unlock();
  change.get();
}
