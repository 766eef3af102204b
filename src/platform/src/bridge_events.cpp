// Delivering events: the envelope a page gets, written once, and handed to a window's page only
// when its document listens to the event's name.
#include <nlohmann/json.hpp>

#include "bridge.hpp"

namespace cv::platform {
namespace {

struct TooLong {};

// Appends to `out`, or only counts when there is none, and gives up past `max_bytes`.
class BoundedWriter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  BoundedWriter(std::string* out, std::size_t max_bytes) : out_(out), left_(max_bytes) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    if (length > left_) throw TooLong{};
    left_ -= length;
    if (out_) out_->append(s, length);
  }

 private:
  std::string* out_;
  std::size_t left_;
};

void write_json(const Json& value, const std::shared_ptr<BoundedWriter>& out) {
  nlohmann::detail::serializer<Json> serializer(out, ' ', Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

}  // namespace

std::optional<std::string> event_envelope(std::string_view event, const Json& payload, std::size_t max_bytes,
                                          bool measure_only) {
  if (event.size() > max_bytes) return std::nullopt;  // before the name is copied
  std::string text;
  auto out = std::make_shared<BoundedWriter>(measure_only ? nullptr : &text, max_bytes);
  try {
    constexpr std::string_view head = "{\"event\":", middle = ",\"payload\":";
    out->write_characters(head.data(), head.size());
    write_json(Json(std::string(event)), out);
    out->write_characters(middle.data(), middle.size());
    write_json(payload, out);
    out->write_character('}');
  } catch (const TooLong&) {
    return std::nullopt;
  }
  return text;
}

bool listens(const WindowRecord& record, const std::string& event) {
  auto it = record.listeners.find(event);
  return it != record.listeners.end() && !it->second.empty();
}

void deliver_event(WindowRecord& record, const std::string& event, const std::string& envelope_json) {
  if (!listens(record, event)) return;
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
