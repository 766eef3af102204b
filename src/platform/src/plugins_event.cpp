// The "event" plugin: a page's listeners, and events a page sends to every window or to one.
// Pages get the same {event, payload} envelope as events sent from native code.
#include <vector>

#include "plugins.hpp"

namespace cv::platform {
namespace {

// Real events carry a few kilobytes; a page decides how large its payload is. An event past this
// bound is refused once this much of its envelope is written, so no event holds the main thread
// longer than writing and handing over this much takes.
constexpr std::size_t kMaxEventBytes = 4 << 20;
// A page writes an event's name and payload in its request much as the envelope does; at most
// twice as long (a lone surrogate it writes as six bytes takes three in the envelope), plus a few
// bytes for each of at most kMaxBridgeMembers numbers. So a request past four times the bound can
// only be refused, and is while its pieces arrive. One message carries at most three bytes per
// piece character: it never gets there, so a request is refused alike whole or in pieces.
constexpr std::size_t kMaxEventRequestBytes = 4 * kMaxEventBytes;
static_assert(kMaxEventRequestBytes > 3 * kPieceChars);

std::string too_large(const std::string& command) {
  return "invalid args `payload` for command `" + command + "`: the event takes more than " +
         std::to_string(kMaxEventBytes) + " bytes written out, more than any event carries";
}

// A required text argument, read in place: a page may send many megabytes.
const std::string& text_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it != inv.args.end() && it->is_string()) return it->get_ref<const std::string&>();
  static_cast<void>(arg<std::string>(inv, key));  // throws the usual text
  throw ArgError("invalid args `" + std::string(key) + "` for command `" + inv.command + "`");
}

// Sends the page's event to the windows that listen to it, all or the one labelled `target`. The
// envelope is written only when one listens; past the bound it is refused either way.
std::optional<Reply> send_page_event(PluginCall& call, const std::string* target) {
  const std::string& event = text_arg(call.inv, "event");
  std::vector<WindowRecord*> listening;
  for (auto& record : app_state()->windows)
    if ((!target || record->label == *target) && listens(*record, event)) listening.push_back(record.get());
  auto payload = call.inv.args.find("payload");
  static const Json none;
  std::optional<std::string> text =
      event_envelope(event, payload == call.inv.args.end() ? none : *payload, kMaxEventBytes, listening.empty());
  if (!text) throw ArgError(too_large(call.inv.command));
  for (WindowRecord* record : listening) deliver_event(*record, event, *text);
  return Reply::success(nullptr);
}

}  // namespace

std::optional<RequestBound> plugin_request_bound(std::string_view plugin, const std::string& command) {
  if (plugin != "event" || (command != "emit" && command != "emit_to")) return std::nullopt;
  return RequestBound{kMaxEventRequestBytes, too_large(command)};
}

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
  c["emit"] = [](PluginCall& call) { return send_page_event(call, nullptr); };
  // An event for a label no window has reaches nobody, as from native code; it is no error.
  c["emit_to"] = [](PluginCall& call) {
    const std::string& target = text_arg(call.inv, "target");
    return send_page_event(call, &target);
  };
}

}  // namespace cv::platform
