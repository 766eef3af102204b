#pragma once
#include <functional>
#include <string>
#include <vector>

// One instance per user session: a well-known name on the session bus.
namespace cv::platform {

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

enum class InstanceRole {
  primary,  // we own the name (or there is no session bus: logged, start-up goes on)
  handed_over,  // another instance owns it; our argv and cwd were sent to it: exit with status 0
};

// Call first thing in main, before init() or anything else of the shell. `bus_name` is a
// well-known D-Bus name such as "com.corvane.desktop". The callback runs on the main thread of
// the primary instance (once its main loop runs) for every later launch. The handing-over
// process never waits for an answer from the primary. Errors are written with `log`.
InstanceRole acquire_single_instance(const std::string& bus_name, const std::vector<std::string>& argv,
                                     std::function<void(const SecondLaunch&)> on_second_launch,
                                     std::function<void(const std::string&)> log);

// Gives up the name now (before a restart, so the new process does not hand over to this one).
// Later launches start as primary. Any thread; harmless when the name was never owned.
void release_single_instance();

}  // namespace cv::platform
