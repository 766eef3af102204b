// Delivering events: a window's page gets an event's envelope only when its document listens to
// the event's name.
#include "bridge.hpp"

namespace cv::platform {

void deliver_event(WindowRecord& record, const std::string& event, const std::string& envelope_json) {
  auto it = record.listeners.find(event);
  if (it == record.listeners.end() || it->second.empty()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "message", "s", envelope_json.c_str());
  // The dictionary comes back floating and the view does not sink it: take it, or every event's
  // whole text stays in memory for good.
  g_autoptr(GVariant) arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  // The payload travels as an argument, never as script text.
  webkit_web_view_call_async_javascript_function(record.view, "if (window.__cvRelay) window.__cvRelay.emit(message);", -1,
                                                 arguments, kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace cv::platform
