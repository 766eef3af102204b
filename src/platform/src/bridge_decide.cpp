// Deciding a page call once it is read: a "plugin:" command passes the grant and goes to our own
// plugins (plugins_*.cpp); any other goes to the application's dispatcher.
#include <string_view>

#include "bridge.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace

// Only commands starting with "plugin:" match. The plugin is the text up to the first '|' and the
// command the text between the first and second '|'. For example, "plugin:fs|read|x" gives ("fs",
// "read") and "plugin:fs" gives ("fs", "").
std::optional<std::pair<std::string, std::string>> plugin_command(std::string_view cmd) {
  constexpr std::string_view prefix = "plugin:";
  if (cmd.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = cmd.substr(prefix.size());
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  command = command.substr(0, command.find('|'));
  return std::pair(std::string(plugin), std::string(command));
}

std::string not_allowed(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }

bool plugin_granted(const WindowRecord& record, const std::string& cmd) {
  AppState* app = app_state();
  const char* uri = webkit_web_view_get_uri(record.view);
  // A view with no URI yet is checked against an empty string.
  CallSource source{record.label, record.label, true, uri ? uri : ""};
  try {
    // The check fails closed: it refuses when there is no app state, when no grant_check is set,
    // or when the check throws.
    return app && app->grant_check && app->grant_check(cmd, source);
  } catch (...) {
    return false;
  }
}

void decide(std::uint64_t window_id, const std::string& cmd, Json args, const std::shared_ptr<PendingCall>& call) {
  WindowRecord* record = find_record(window_id);
  AppState* app = app_state();
  // decide runs from a posted task, so the window may have closed after its request was read; the
  // call still gets an answer.
  if (!record || !app) {
    call->answer(Reply::failure("window not found"));
    return;
  }
  if (auto names = plugin_command(cmd)) {
    // The grant is checked against the whole command text, including any fields after the second
    // '|'.
    if (!plugin_granted(*record, cmd)) {
      call->answer(Reply::failure(not_allowed(cmd)));
      return;
    }
    const auto& [plugin, command] = *names;
    try {
      // The plugins answer now or, for dialogs, when the user has answered.
      if (!run_plugin(*record, plugin, command, std::move(args), [call](Reply reply) { call->answer(reply); }))
        call->answer(Reply::failure(not_found(command)));
    } catch (const std::exception& e) {
      // Only a std::exception becomes a failure answer here. Since PendingCall ignores every
      // answer after the first, this is harmless if the responder has already answered.
      call->answer(Reply::failure(e.what()));
    }
    return;
  }

  // With no dispatcher, every command that is not a plugin command is reported as not found.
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
  // A dispatcher that answered and still returned false only adds a second answer, which
  // PendingCall drops.
  if (!handled) call->answer(Reply::failure(not_found(cmd)));
}

}  // namespace cv::platform
