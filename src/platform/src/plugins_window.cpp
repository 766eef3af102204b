// The "window" plugin: queries and actions on the calling window, or on the one a "label"
// argument names. Sizes and positions are physical pixels, as the window layer reports them.
#include <cmath>

#include "plugins.hpp"

namespace cv::platform {
namespace {

GdkWindowState state_of(const WindowRecord& r) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

Reply done(const Status& status) { return status ? Reply::success(nullptr) : Reply::failure(status.error()); }

template <class T>
Reply answer(const Result<T>& result) {
  if (!result) return Reply::failure(result.error());
  return Reply::success(to_json(result.value()));
}

// A query of the target window's record.
PluginHandler query(std::function<Json(WindowRecord&)> fn) {
  return [fn = std::move(fn)](PluginCall& call) -> std::optional<Reply> { return Reply::success(fn(target_window(call))); };
}

// An action of the window layer on the target window's handle.
PluginHandler act(Status (Window::*action)() const) {
  return [action](PluginCall& call) -> std::optional<Reply> {
    return done((WindowAccess::make(target_window(call)).*action)());
  };
}

bool state_bit(const WindowRecord& r, GdkWindowState bit) { return (state_of(r) & bit) != 0; }

}  // namespace

void add_window_plugin(PluginTable& table) {
  PluginCommands& c = table["window"];

  // Labels of every window, in creation order.
  c["get_all_windows"] = [](PluginCall&) -> std::optional<Reply> {
    Json labels = Json::array();
    for (auto& r : app_state()->windows) labels.push_back(r->label);
    return Reply::success(labels);
  };

  c["is_visible"] = query([](WindowRecord& r) { return Json(gtk_widget_get_visible(GTK_WIDGET(r.window)) != 0); });
  c["is_focused"] = query([](WindowRecord& r) { return Json(gtk_window_is_active(r.window) != 0); });
  c["is_minimized"] = query([](WindowRecord& r) { return Json(state_bit(r, GDK_WINDOW_STATE_ICONIFIED)); });
  c["is_maximized"] = query([](WindowRecord& r) { return Json(gtk_window_is_maximized(r.window) != 0); });
  c["is_fullscreen"] = query([](WindowRecord& r) { return Json(state_bit(r, GDK_WINDOW_STATE_FULLSCREEN)); });
  c["is_decorated"] = query([](WindowRecord& r) { return Json(gtk_window_get_decorated(r.window) != 0); });
  c["is_resizable"] = query([](WindowRecord& r) { return Json(gtk_window_get_resizable(r.window) != 0); });
  // GTK cannot maximise a window the user may not resize.
  c["is_maximizable"] = query([](WindowRecord& r) { return Json(gtk_window_get_resizable(r.window) != 0); });
  // GTK has no per-window switch for the minimise button.
  c["is_minimizable"] = query([](WindowRecord&) { return Json(true); });
  c["is_closable"] = query([](WindowRecord& r) { return Json(gtk_window_get_deletable(r.window) != 0); });
  c["is_enabled"] = query([](WindowRecord& r) { return Json(gtk_widget_get_sensitive(GTK_WIDGET(r.window)) != 0); });
  // GTK 3 has no getter for keep-above; the window manager's state says it once the window is
  // shown, the setting it was built with before that.
  c["is_always_on_top"] = query([](WindowRecord& r) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(r.window)) && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE))
      return Json(true);
    return Json(r.always_on_top);
  });
  c["title"] = query([](WindowRecord& r) {
    const char* title = gtk_window_get_title(r.window);
    return Json(title ? title : "");
  });
  // The look the window's pages get: dark when GTK prefers the dark variant.
  c["theme"] = query([](WindowRecord& r) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(r.window)), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  });
  c["scale_factor"] = query([](WindowRecord& r) { return Json(window_scale(r)); });
  c["inner_position"] = query([](WindowRecord& r) { return to_json(inner_position_of(r)); });
  c["outer_position"] = query([](WindowRecord& r) { return to_json(outer_position_of(r)); });
  c["inner_size"] = query([](WindowRecord& r) { return to_json(inner_size_of(r)); });
  c["outer_size"] = [](PluginCall& call) -> std::optional<Reply> {
    return answer(WindowAccess::make(target_window(call)).outer_size());
  };
  c["current_monitor"] = [](PluginCall& call) -> std::optional<Reply> {
    return answer(WindowAccess::make(target_window(call)).current_monitor());
  };
  c["primary_monitor"] = [](PluginCall&) -> std::optional<Reply> { return answer(primary_monitor()); };
  c["available_monitors"] = [](PluginCall&) -> std::optional<Reply> {
    auto all = available_monitors();
    if (!all) return Reply::failure(all.error());
    Json out = Json::array();
    for (const Monitor& m : all.value()) out.push_back(to_json(m));
    return Reply::success(out);
  };
  c["monitor_from_point"] = [](PluginCall& call) -> std::optional<Reply> {
    double x = arg_number(call.inv, "x"), y = arg_number(call.inv, "y");
    return answer(monitor_from_point(x, y));
  };
  c["cursor_position"] = [](PluginCall&) -> std::optional<Reply> {
    auto at = cursor_position();
    if (!at) return Reply::failure(at.error());
    return Reply::success(Json{{"x", at.value().x}, {"y", at.value().y}});
  };
  // Mobile-only identifiers; a desktop window has neither.
  c["activity_name"] = [](PluginCall&) -> std::optional<Reply> { return Reply::success(nullptr); };
  c["scene_identifier"] = [](PluginCall&) -> std::optional<Reply> { return Reply::success(nullptr); };

  c["show"] = act(&Window::show);
  c["hide"] = act(&Window::hide);
  c["unminimize"] = act(&Window::unminimize);
  c["set_focus"] = act(&Window::set_focus);
  c["start_dragging"] = act(&Window::start_dragging);
  c["internal_toggle_maximize"] = [](PluginCall& call) -> std::optional<Reply> {
    WindowRecord& r = target_window(call);
    // As with the title bar's button: a window the user may not resize keeps its size.
    if (!gtk_window_get_resizable(r.window)) return Reply::success(nullptr);
    if (gtk_window_is_maximized(r.window))
      gtk_window_unmaximize(r.window);
    else
      gtk_window_maximize(r.window);
    return Reply::success(nullptr);
  };
}

}  // namespace cv::platform
