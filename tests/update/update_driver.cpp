// Drives the update commands through the dispatcher the way the shell does, for the flow test.
//   update_driver check|download|install|download-install <endpoint> <pubkey>
// Prints one line per event ("event <name> <payload>") and per answer ("reply ok <json>" or
// "reply error <text>"). A successful install never answers: the process becomes the installed
// file.
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>

#include "cv/core/dispatch.hpp"
#include "cv/core/shell.hpp"
#include "cv/update/commands.hpp"

namespace {
std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

bool call(const cv::Dispatcher& d, const std::string& command) {
  std::promise<cv::Reply> answer;
  d.dispatch(cv::Invocation{command, cv::Json::object(), "main"}, [&](cv::Reply r) { answer.set_value(std::move(r)); });
  cv::Reply r = answer.get_future().get();
  print_line(r.ok ? "reply ok " + r.value.dump() : "reply error " + r.error);
  return r.ok;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: update_driver check|download|install|download-install <endpoint> <pubkey>\n";
    return 2;
  }
  const std::string what = argv[1];
  cv::shell::Hooks shell_hooks;
  shell_hooks.emit_all = [](std::string_view name, const cv::Json& payload) {
    print_line("event " + std::string(name) + " " + payload.dump());
  };
  cv::shell::install(shell_hooks);

  cv::UpdateHooks hooks;
  hooks.updater_entry = cv::Json{{"endpoints", {argv[2]}}, {"pubkey", argv[3]}};
  hooks.exit_steps_and_release = [] { print_line("exit-steps-and-release"); };
  cv::PendingUpdate pending;
  cv::Dispatcher dispatcher;
  cv::register_update_commands(dispatcher, pending, hooks);

  if (what == "check") return call(dispatcher, "check_for_update") ? 0 : 1;
  if (what == "download") return call(dispatcher, "download_update") ? 0 : 1;
  if (what == "install") return call(dispatcher, "install_update") ? 0 : 1;
  if (what == "download-install") {
    if (!call(dispatcher, "download_update")) return 1;
    return call(dispatcher, "install_update") ? 0 : 1;
  }
  std::cerr << "unknown command " << what << "\n";
  return 2;
}
