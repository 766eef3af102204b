// The "event" plugin: a page's listeners, and events a page sends to every window or to one.
// Pages get the same {event, payload} envelope as events sent from native code.
#include "plugins.hpp"

namespace cv::platform {

void add_event_plugin(PluginTable& table) {
  PluginCommands& c = table["event"];
  c["listen"] = [](PluginCall& call) -> std::optional<Reply> {
    auto event = arg<std::string>(call.inv, "event");
    auto id = arg<std::int64_t>(call.inv, "handler");
    call.caller.listeners[event].insert(id);
    return Reply::success(id);
  };
  c["unlisten"] = [](PluginCall& call) -> std::optional<Reply> {
    auto event = arg<std::string>(call.inv, "event");
    auto id = arg<std::int64_t>(call.inv, "eventId");
    auto& listeners = call.caller.listeners;
    auto it = listeners.find(event);
    if (it != listeners.end()) {
      it->second.erase(id);
      if (it->second.empty()) listeners.erase(it);
    }
    return Reply::success(nullptr);
  };
  c["emit"] = [](PluginCall& call) -> std::optional<Reply> {
    auto event = arg<std::string>(call.inv, "event");
    emit_all(event, opt_arg_json(call.inv, "payload"));
    return Reply::success(nullptr);
  };
  // An event for a label no window has reaches nobody, as from native code; it is no error.
  c["emit_to"] = [](PluginCall& call) -> std::optional<Reply> {
    auto target = arg<std::string>(call.inv, "target");
    auto event = arg<std::string>(call.inv, "event");
    emit_to(target, event, opt_arg_json(call.inv, "payload"));
    return Reply::success(nullptr);
  };
}

}  // namespace cv::platform
