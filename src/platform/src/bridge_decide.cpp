// Deciding a page call once it is read: a "plugin:" command passes the grant and goes to our own
// plugins (plugins_*.cpp); any other goes to the application's dispatcher.
#include <string_view>

#include "bridge.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace

void decide(std::uint64_t window_id, const std::string& cmd, Json args, const std::shared_ptr<PendingCall>& call) {
  WindowRecord* record = find_record(window_id);
  AppState* app = app_state();
  if (!record || !app) {
    call->answer(Reply::failure("window not found"));
    return;
  }
  const char* uri = webkit_web_view_get_uri(record->view);
  CallSource source{record->label, record->label, true, uri ? uri : ""};

  constexpr std::string_view prefix = "plugin:";
  if (cmd.rfind(prefix, 0) == 0) {
    bool granted = false;
    try {
      granted = app->grant_check && app->grant_check(cmd, source);
    } catch (...) {
      granted = false;
    }
    if (!granted) {
      call->answer(Reply::failure("Command " + cmd + " not allowed by ACL"));
      return;
    }
    std::string rest = cmd.substr(prefix.size());
    auto bar = rest.find('|');
    std::string plugin = rest.substr(0, bar);
    std::string command = bar == std::string::npos ? "" : rest.substr(bar + 1);
    command = command.substr(0, command.find('|'));
    try {
      // The plugins answer now or, for dialogs, when the user has answered.
      if (!run_plugin(*record, plugin, command, std::move(args), [call](Reply reply) { call->answer(reply); }))
        call->answer(Reply::failure(not_found(command)));
    } catch (const std::exception& e) {
      call->answer(Reply::failure(e.what()));
    }
    return;
  }

  if (!app->dispatcher) {
    call->answer(Reply::failure(not_found(cmd)));
    return;
  }
  Invocation inv{cmd, std::move(args), record->label};
  bool handled = false;
  try {
    handled = app->dispatcher->dispatch(std::move(inv), [call](Reply reply) { call->answer(reply); });
  } catch (const std::exception& e) {
    call->answer(Reply::failure(e.what()));
    return;
  }
  if (!handled) call->answer(Reply::failure(not_found(cmd)));
}

}  // namespace cv::platform
