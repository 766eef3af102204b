#include "cv/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace cv::process;

TEST(CoreProcess, ArgvAndExplicitEnvironment) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "printf '%s|%s|%s' \"$1\" \"$ONLY\" \"${HOME-unset}\"", "sh", "a b; $(x)"};
  o.env = Env{"ONLY=yes", "PATH=/usr/bin:/bin"};
  o.out = Stdio::capture();
  RunResult r = run(o);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "a b; $(x)|yes|unset");

  Env e = {"A=1", "B=2"};
  env_set(e, "A", "3");
  env_set(e, "C", "4");
  EXPECT_EQ(e, (Env{"A=3", "B=2", "C=4"}));
  EXPECT_EQ(env_get(e, "B"), "2");
  EXPECT_EQ(env_get(e, "AB"), std::nullopt);
}

TEST(CoreProcess, NoInheritedDescriptors) {
  int leak = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  SpawnOptions o;
  const std::string fd = std::to_string(leak);
  o.argv = {"/bin/sh", "-c",
            "for n in 1 " + fd + "; do if [ -e /proc/self/fd/$n ]; then echo open; else echo closed; fi; done"};
  o.out = Stdio::capture();
  RunResult r = run(o);
  ::close(leak);
  EXPECT_EQ(r.out, "open\nclosed\n");
}

TEST(CoreProcess, StatusTextsAndFailures) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "exit 3"};
  EXPECT_EQ(run(o).status.text(), "exit status: 3");
  o.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  EXPECT_EQ(run(o).status.text(), "signal: 15 (SIGTERM)");

  o.argv = {"definitely-not-a-program-here"};
  RunResult r = run(o);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
  char path[] = "/tmp/cv-noexec-XXXXXX";
  int fd = ::mkstemp(path);  // 0600: exists but cannot be executed
  ::close(fd);
  o.argv = {path};
  r = run(o);
  ::unlink(path);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, EACCES);
}

TEST(CoreProcess, WaitTimeoutKillAndFileOutput) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto s = spawn(o);
  ASSERT_TRUE(s.child);
  EXPECT_EQ(s.child->wait_for(std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_TRUE(s.child->kill());
  auto st = s.child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(s.child->kill()) << "a reaped child is not signalled again";

  char path[] = "/tmp/cv-proc-XXXXXX";
  int fd = ::mkstemp(path);
  SpawnOptions w;
  w.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
  w.out = Stdio::to_fd(fd);
  w.err = Stdio::to_fd(fd);
  EXPECT_TRUE(run(w).status.success());
  ::close(fd);
  char buf[64] = {};
  int rfd = ::open(path, O_RDONLY);
  ssize_t n = ::read(rfd, buf, sizeof buf);
  ::close(rfd);
  ::unlink(path);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "out\nerr\n");
}

// One owner of the server: a reset never runs beside a restart. It makes a
// restart in flight give up (its generation is no longer current), stops the
// restart's child itself, waits until the restart says it is done, and after
// it no restart begins or adopts.
#include <atomic>
#include <future>
#include <thread>

#include "cv/service/node.hpp"
#include "support.hpp"

using svc_test::eventually;
using svc_test::gone;

namespace {

cv::service::ServerChild sleeper() {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  return cv::service::ServerChild(std::move(*spawn(o).child));
}

}  // namespace

TEST(ServerOwner, ResetStopsTheRestartsChildAndTakesOver) {
  using namespace cv::service;
  ServerProcess server;
  server.replace(sleeper());
  const int first = *server.child_pid();
  ::kill(first, SIGKILL);  // the child ends without the shell asking
  std::optional<ServerProcess::Ended> ended;
  ASSERT_TRUE(eventually([&] { return (ended = server.take_ended()).has_value(); }));
  EXPECT_EQ(ended->pid, first);
  auto restart = server.begin_restart(ended->generation);
  ASSERT_TRUE(restart);
  EXPECT_FALSE(server.begin_restart(ended->generation)) << "one restart at a time";
  EXPECT_TRUE(server.current(ended->generation));

  // The restart's child is the owner's from its spawn.
  ServerChild restarting = sleeper();
  const int second = restarting.pid();
  const std::uint64_t held = server.hold(std::move(restarting));
  ASSERT_NE(held, 0u);
  EXPECT_EQ(server.held_state(held).stopped, false);

  std::atomic<bool> reset_done{false};
  auto reset = std::async(std::launch::async, [&] {
    server.stop_for_reset();
    reset_done = true;
  });
  // The owner stops the restart's child itself; the restart only learns of it.
  EXPECT_TRUE(eventually([&] { return gone(second); })) << "the reset stopped and reaped the restart's child";
  EXPECT_TRUE(server.held_state(held).stopped);
  EXPECT_FALSE(server.current(ended->generation)) << "the reset tells the restart to give up";
  EXPECT_FALSE(server.adopt(held, ended->generation)) << "nothing is taken in after the reset";
  EXPECT_FALSE(reset_done) << "the reset waits for the restart";
  restart.reset();  // the restart ends
  reset.get();
  EXPECT_FALSE(server.child_pid());
  EXPECT_FALSE(server.begin_restart(ended->generation)) << "no restart after a reset";

  // The exit stops the child in the slot and a child still being started, and
  // every child that comes after it.
  server.replace(sleeper());
  const int third = *server.child_pid();
  ServerChild starting = sleeper();
  const int fourth = starting.pid();
  const std::uint64_t held_at_exit = server.hold(std::move(starting));
  server.kill_at_exit();
  EXPECT_TRUE(gone(third));
  EXPECT_TRUE(gone(fourth)) << "a child being started is stopped at the exit";
  EXPECT_TRUE(server.held_state(held_at_exit).stopped);
  ServerChild late = sleeper();
  const int fifth = late.pid();
  EXPECT_EQ(server.hold(std::move(late)), 0u);
  EXPECT_TRUE(gone(fifth)) << "a child started after the exit is stopped at once";
  ServerChild later = sleeper();
  const int sixth = later.pid();
  server.replace(std::move(later));
  EXPECT_FALSE(server.child_pid()) << "after the exit nothing is kept";
  EXPECT_TRUE(gone(sixth)) << "and a child put in then is stopped";
}

// The processes of a unit's control group, read below /sys/fs/cgroup.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <algorithm>
#include <fstream>

#include "cv/core/unique_fd.hpp"

#include "../../src/service/src/unit_processes.hpp"

namespace {

std::string own_control_group() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

bool holds(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// A listening socket on a port the kernel picks; the port.
std::uint16_t listen_any(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

}  // namespace

TEST(ServiceUnitProcesses, ControlGroupPathStaysBelowTheHierarchy) {
  const std::string own = own_control_group();
  if (own.empty() || !holds(cv::service::detail::control_group_pids(own), ::getpid()))
    GTEST_SKIP() << "no unified control group hierarchy at /sys/fs/cgroup";
  // Each of these reaches our own group again when ".." is followed: the whole hierarchy lies below /sys/fs.
  for (const std::string& group : {std::string("/.."), std::string("/../cgroup"), own + "/../../.."})
    EXPECT_TRUE(cv::service::detail::control_group_pids(group).empty()) << group;
}

TEST(ServiceUnitProcesses, ServerOnTheUnitsPortWinsOverLaterListeners) {
  const std::string own = own_control_group();
  if (own.empty() || !holds(cv::service::detail::control_group_pids(own), ::getpid()))
    GTEST_SKIP() << "no unified control group hierarchy at /sys/fs/cgroup";
  // We listen on the unit's port; a process that joins the group after us listens on another one.
  cv::UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::uint16_t port = listen_any(ours.get());
  ASSERT_NE(port, 0);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(hold[1]);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    char c = listen_any(s) ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  auto server = cv::service::detail::server_process(own, port);
  ::close(hold[1]);
  ::close(ready[0]);
  ::waitpid(other, nullptr, 0);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->pid, ::getpid());
}
