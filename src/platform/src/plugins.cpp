// The plugin table and the helpers the plugins share.
#include "plugins.hpp"

#include <cmath>

namespace cv::platform {
namespace {

// Each add_*_plugin call fills the table once, on first use; C++ initialises a function-local
// static only once, even when first calls race.
const PluginTable& table() {
  static const PluginTable t = [] {
    PluginTable out;
    add_app_plugin(out);
    add_path_plugin(out);
    add_autostart_plugin(out);
    add_dialog_plugin(out);
    add_event_plugin(out);
    add_window_plugin(out);
    add_webview_plugin(out);
    return out;
  }();
  return t;
}

// The message has the same form as path_rules' argument errors.
[[noreturn]] void bad_arg(const Invocation& inv, std::string_view key, const std::string& reason) {
  throw ArgError("invalid args `" + std::string(key) + "` for command `" + inv.command + "`: " + reason);
}

}  // namespace

// Returns false only for an unknown plugin or command. Non-object args become an empty object. A
// handler that returns a reply is answered at once. One returning nullopt leaves the answer to
// itself, since the PluginCall carries the responder. Exceptions from handlers reach the caller.
bool run_plugin(WindowRecord& caller, const std::string& plugin, const std::string& command, Json args,
                Responder respond) {
  auto p = table().find(plugin);
  if (p == table().end()) return false;
  auto c = p->second.find(command);
  if (c == p->second.end()) return false;
  PluginCall call{caller, Invocation{command, args.is_object() ? std::move(args) : Json::object(), caller.label}, respond};
  if (std::optional<Reply> reply = c->second(call)) respond(std::move(*reply));
  return true;
}

// A missing or null label means the calling window. An unknown label throws "window not found",
// and a non-string one throws ArgError through opt_string.
WindowRecord& target_window(const PluginCall& call) {
  std::optional<std::string> label = opt_string(call.inv, "label");
  if (!label) return call.caller;
  WindowRecord* record = find_record_by_label(*label);
  if (!record) throw std::runtime_error("window not found");
  return *record;
}

// A null value gives nullopt, and any other non-string throws ArgError.
std::optional<std::string> opt_string(const Invocation& inv, std::string_view key) {
  Json v = opt_arg_json(inv, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) bad_arg(inv, key, invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null counts as missing. A non-number, or a value not finite as a double, is rejected as the
// wrong type.
double arg_number(const Invocation& inv, std::string_view key) {
  Json v = opt_arg_json(inv, key);
  if (v.is_null()) bad_arg(inv, key, "command " + inv.command + " missing required key " + std::string(key));
  if (!v.is_number() || !std::isfinite(v.get<double>())) bad_arg(inv, key, invalid_type(v, "a number"));
  return v.get<double>();
}

Json to_json(const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }

Json to_json(const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }

// A monitor without a name gets a JSON null "name".
Json to_json(const Monitor& m) {
  Json out = Json::object();
  out["name"] = m.name ? Json(*m.name) : Json(nullptr);
  out["position"] = to_json(m.position);
  out["size"] = to_json(m.size);
  out["workArea"] = Json{{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}};
  out["scaleFactor"] = m.scale_factor;
  return out;
}

Json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : Json(nullptr); }

// For a view without its own GdkWindow, the origin read is that of the window it draws into, so
// its allocation offset is added. An unmapped view reports the outer position.
PhysicalPosition inner_position_of(const WindowRecord& record) {
  double scale = window_scale(record);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(record.view));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(record.view))) {
    // Not on screen: the content sits where the frame would put it.
    return outer_position_of(record);
  }
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(record.view), &a);
  if (!gtk_widget_get_has_window(GTK_WIDGET(record.view))) {
    x += a.x;
    y += a.y;
  }
  // Rounded to nearest like the geometry helpers: an origin of 10 at scale 2 gives 20.
  return {static_cast<std::int32_t>(std::lround(x * scale)), static_cast<std::int32_t>(std::lround(y * scale))};
}

}  // namespace cv::platform
