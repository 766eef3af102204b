// The program's thin front. It links only GLib/GIO and the core and state
// libraries, so a second launch hands over to the running instance without
// first loading GTK, WebKit and the rest; only the primary instance loads the
// shell module beside the executable.
#include <dlfcn.h>
#include <signal.h>
#ifdef CV_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cv/config/app_config.hpp"
#include "cv/platform/single_instance.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "shell_entry.hpp"

namespace {

// Later launches go to the module's handler once it is set; those that come
// in before are counted and delivered when it is.
struct LaunchRoute {
  std::mutex mutex;
  void (*handler)() = nullptr;
  unsigned pending = 0;
};
LaunchRoute& g_route = *new LaunchRoute;  // used by bus callbacks until the process ends

void on_second_launch(const cv::platform::SecondLaunch&) {
  void (*handler)() = nullptr;
  {
    std::lock_guard lock(g_route.mutex);
    if (!g_route.handler) {
      ++g_route.pending;
      return;
    }
    handler = g_route.handler;
  }
  handler();
}

void set_second_launch_handler(void (*handler)()) {
  unsigned pending = 0;
  {
    std::lock_guard lock(g_route.mutex);
    g_route.handler = handler;
    pending = handler ? g_route.pending : 0;
    if (handler) g_route.pending = 0;
  }
  for (unsigned i = 0; i < pending; ++i) handler();
}

// A logout, `kill` or Ctrl+C from the first instant: noted here, and acted on where start-up can
// stop cleanly (at once while nothing is started; the module takes over once it can run the exit
// steps). Without this, a signal before the module is up would end the process by its default.
volatile sig_atomic_t g_end_requested = 0;

extern "C" void note_end_signal(int) { g_end_requested = 1; }

void note_end_signals() {
  struct sigaction action {};
  action.sa_handler = note_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) sigaction(signum, &action, nullptr);
}

bool end_requested() { return g_end_requested != 0; }

[[noreturn]] void leave(int code) {
  // Leave without running static destructors: async workers may still be
  // sleeping in a probe or a download and must not see their state torn down.
  std::fflush(nullptr);
#ifdef CV_SANITIZE
  // The sanitizer build checks for leaks here, where a normal exit would.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  note_end_signals();
  std::vector<std::string> args(argv, argv + argc);
  cv::DesktopPrefs prefs = cv::read_prefs();
  std::string workspace = cv::workspace_dir(prefs);

  // A second launch hands over to the running instance and ends here,
  // before anything of the shell is touched.
  auto role = cv::platform::acquire_single_instance(std::string(cv::config::kIdentifier), args, on_second_launch,
                                                    [](const std::string& line) { cv::log_line(line); });
  if (role == cv::platform::InstanceRole::handed_over || end_requested()) leave(0);

  // Only from the program's own folder: never a relative path the working folder could answer.
  auto dir = cv::install_dir();
  if (!dir) {
    std::fprintf(stderr, "cannot load the shell module: the program's folder is unknown\n");
    leave(127);
  }
  std::string path = *dir / CV_SHELL_MODULE_FILE;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    std::fprintf(stderr, "cannot load the shell module: %s\n", why ? why : path.c_str());
    leave(127);
  }
  auto entry_point = reinterpret_cast<int (*)(const cv::app::ShellEntry*)>(dlsym(module, CV_SHELL_ENTRY_SYMBOL));
  if (!entry_point) {
    const char* why = dlerror();
    std::fprintf(stderr, "cannot load the shell module: %s\n", why ? why : CV_SHELL_ENTRY_SYMBOL);
    leave(127);
  }

  cv::app::ShellEntry entry;
  entry.argc = argc;
  entry.argv = argv;
  entry.prefs = &prefs;
  entry.workspace = &workspace;
  entry.set_second_launch_handler = set_second_launch_handler;
  entry.release_single_instance = cv::platform::release_single_instance;
  entry.end_requested = end_requested;
  leave(entry_point(&entry));
}
