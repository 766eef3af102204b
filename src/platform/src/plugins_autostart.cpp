// The "autostart" plugin: the same desktop entry as the shell's own autostart commands, named
// after the application.
#include "cv/platform/autostart.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

const std::string& entry_name() { return app_state()->options.app_name; }

Reply done(const std::optional<std::string>& error) {
  return error ? Reply::failure(*error) : Reply::success(nullptr);
}

}  // namespace

void add_autostart_plugin(PluginTable& table) {
  PluginCommands& c = table["autostart"];
  c["enable"] = [](PluginCall&) -> std::optional<Reply> { return done(autostart_enable(entry_name())); };
  c["disable"] = [](PluginCall&) -> std::optional<Reply> { return done(autostart_disable(entry_name())); };
  c["is_enabled"] = [](PluginCall&) -> std::optional<Reply> {
    std::optional<bool> enabled = autostart_is_enabled(entry_name());
    if (!enabled) return Reply::failure("cannot tell whether the autostart entry exists");
    return Reply::success(*enabled);
  };
}

}  // namespace cv::platform
