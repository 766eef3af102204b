// The single-instance guard with real processes on the session bus.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "fixture.hpp"

int monitors_child();  // window_test.cpp
int move_waits_child();  // window_test.cpp
int automation_child(int argc, char** argv);  // automation_test.cpp

namespace {

constexpr const char* kBusName = "com.corvane.PlatformTest";

struct ChildResult {
  int code = -1;
  std::string err;
};

// argv holds c_str pointers into exe and args, which stay alive until g_spawn_sync returns, and
// ends with the null that exec needs.
ChildResult run_child(std::vector<std::string> args, const char* bus_address = nullptr) {
  std::vector<const char*> argv;
  std::string exe = test::self_exe();
  argv.push_back(exe.c_str());
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  // Overrides only the session bus address in a copy of this process's environment, pointing the
  // child at another bus.
  if (bus_address) env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", bus_address, TRUE);
  gchar* err = nullptr;
  gint status = 0;
  ChildResult result;
  // The child runs in "/" with its stderr captured into err; code stays -1 when spawning fails or
  // the child did not exit normally.
  if (g_spawn_sync("/", const_cast<gchar**>(argv.data()), env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err, &status,
                   nullptr))
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  g_strfreev(env);
  result.err = err ? err : "";
  g_free(err);
  return result;
}

TEST(SingleInstance, SecondLaunchHandsOverAndExitsZero) {
  std::vector<cv::platform::SecondLaunch> launches;
  std::vector<std::string> logs;
  auto role = cv::platform::acquire_single_instance(
      kBusName, {"first"}, [&](const cv::platform::SecondLaunch& l) { launches.push_back(l); },
      [&](const std::string& line) { logs.push_back(line); });
  ASSERT_EQ(role, cv::platform::InstanceRole::primary) << (logs.empty() ? "" : logs[0]);

  // The second process never waits for us: our loop is not even running while it exits.
  ChildResult second = run_child({"--child-instance", kBusName, "--open", "x y"});
  EXPECT_EQ(second.code, 0) << second.err;
  ASSERT_TRUE(test::pump_until([&] { return !launches.empty(); }));
  // The child's argv is exe, --child-instance, the bus name, --open and "x y", which gives 5
  // entries; the space stays inside one argument.
  ASSERT_EQ(launches[0].argv.size(), 5u);
  EXPECT_EQ(launches[0].argv[3], "--open");
  EXPECT_EQ(launches[0].argv[4], "x y");
  EXPECT_EQ(launches[0].cwd, "/");

  // After an early release a new process starts as the primary instance.
  cv::platform::release_single_instance();
  ChildResult after = run_child({"--child-instance", kBusName});
  // With the name released, the child becomes primary and exits 3, and no further launch reaches
  // this process.
  EXPECT_EQ(after.code, 3) << after.err;
  test::pump_for(200);
  EXPECT_EQ(launches.size(), 1u);
}

TEST(SingleInstance, MissingSessionBusIsLoggedAndStartGoesOn) {
  // An unreachable bus address must not stop startup: the child logs to stderr and still runs as
  // primary.
  ChildResult r = run_child({"--child-instance", kBusName}, "unix:path=/nonexistent/bus");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("single instance: no session bus: "), std::string::npos) << r.err;
}

}  // namespace

// Child modes of the test program: exit 0 after handing over, 3 when primary.
int child_main(int argc, char** argv) {
  // Each mode returns the exit code the parent test expects; an unknown mode, or --child-instance
  // without a bus name, returns 2.
  std::string mode = argv[1];
  if (mode == "--child-monitors") return monitors_child();
  if (mode == "--child-move-waits") return move_waits_child();
  if (mode == "--child-automation") return automation_child(argc, argv);
  if (mode == "--child-instance" && argc > 2) {
    std::vector<std::string> args(argv, argv + argc);
    auto role = cv::platform::acquire_single_instance(
        argv[2], args, [](const cv::platform::SecondLaunch&) {},
        [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); });
    return role == cv::platform::InstanceRole::handed_over ? 0 : 3;
  }
  return 2;
}
