#include "cv/app/shell_commands.hpp"

#include "cv/app/autostart.hpp"
#include "cv/platform/text_bounds.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"

namespace cv::app {
namespace {

// One message carries at most three bytes per piece character, so a notification is refused alike
// whole or in pieces.
constexpr std::size_t kMaxNotificationRequestBytes = 4 << 20;
static_assert(kMaxNotificationRequestBytes > 3 * cv::kPieceChars);

}  // namespace

bool get_autostart() { return autostart_is_enabled(kProductName).value_or(false); }

bool set_autostart(bool enabled) {
  // A failure shows in the state read back, which is what the page gets.
  if (enabled) {
    (void)autostart_enable(kProductName);
  } else {
    (void)autostart_disable(kProductName);
  }
  return get_autostart();
}

void register_settings_commands(cv::Dispatcher& d, const ShellCommandDeps& deps) {
  d.add("get_workspace", cv::RunOn::main, [](const cv::Invocation&) {
    return cv::Reply::success(cv::workspace_dir(cv::read_prefs()));
  });
  d.add("get_autostart", cv::RunOn::main,
        [](const cv::Invocation&) { return cv::Reply::success(get_autostart()); });
  d.add("set_autostart", cv::RunOn::main, [](const cv::Invocation& inv) {
    bool enabled = cv::arg<bool>(inv, "enabled");
    return cv::Reply::success(set_autostart(enabled));
  });
  KeepAwake* keep = deps.keep_awake;
  d.add("get_keep_awake", cv::RunOn::main,
        [keep](const cv::Invocation&) { return cv::Reply::success(get_keep_awake(*keep)); });
  d.add("set_keep_awake", cv::RunOn::main, [keep](const cv::Invocation& inv) {
    bool enabled = cv::arg<bool>(inv, "enabled");
    return cv::Reply::success(set_keep_awake(*keep, enabled));
  });
}

void register_info_commands(cv::Dispatcher& d, const ShellCommandDeps& deps) {
  d.add("attention_request_permission", cv::RunOn::main,
        [](const cv::Invocation&) { return cv::Reply::success(true); });
  auto notify = deps.notify;
  d.add("notify_attention", cv::RunOn::main, [notify](const cv::Invocation& inv) {
    // A notification shows what a message box shows: the page picks the texts' length, and the
    // desktop's service lays out whatever it is sent.
    std::string title = cv::platform::text_arg_for_reading(inv, "title", cv::platform::kMaxLabelChars);
    std::string body = cv::platform::text_arg_for_reading(inv, "body", cv::platform::kMaxMessageChars);
    return cv::Reply::success(notify ? notify(title, body) : false);
  });
  // Texts a thousand times longer than anyone reads can only be a fault of the page: such a
  // request is refused while it arrives rather than carried, joined and read to be cut.
  d.bound("notify_attention", {kMaxNotificationRequestBytes,
                               "invalid args for command `notify_attention`: the notification takes more than " +
                                   std::to_string(kMaxNotificationRequestBytes) + " bytes, far more than anyone reads"});
  const std::string version = deps.version;
  d.add("app_version", cv::RunOn::main,
        [version](const cv::Invocation&) { return cv::Reply::success(version); });
  DebugInfoSources sources = deps.debug;
  sources.version = deps.version;
  // The data directory comes from the installed unit over D-Bus, which may not answer: the
  // record is built off the main thread so the windows never wait for it.
  d.add("debug_info", cv::RunOn::async,
        [sources](const cv::Invocation&) { return cv::Reply::success(debug_info(sources)); });
}

}  // namespace cv::app
