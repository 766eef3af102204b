// The "webview" plugin: every window holds exactly one web view, labelled like its window.
#include "plugins.hpp"

namespace cv::platform {

void add_webview_plugin(PluginTable& table) {
  PluginCommands& c = table["webview"];
  c["get_all_webviews"] = [](PluginCall&) -> std::optional<Reply> {
    Json out = Json::array();
    for (auto& r : app_state()->windows) out.push_back(Json{{"label", r->label}, {"windowLabel", r->label}});
    return Reply::success(out);
  };
  // The view fills its window: it sits at the window's content area.
  c["webview_position"] = [](PluginCall& call) -> std::optional<Reply> {
    return Reply::success(to_json(inner_position_of(target_window(call))));
  };
  c["webview_size"] = [](PluginCall& call) -> std::optional<Reply> {
    return Reply::success(to_json(inner_size_of(target_window(call))));
  };
  // The inspector exists only in views built with developer extras; elsewhere this does nothing.
  c["internal_toggle_devtools"] = [](PluginCall& call) -> std::optional<Reply> {
    WindowRecord& r = target_window(call);
    WebKitSettings* settings = webkit_web_view_get_settings(r.view);
    if (!webkit_settings_get_enable_developer_extras(settings)) return Reply::success(nullptr);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(r.view);
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return Reply::success(nullptr);
  };
}

}  // namespace cv::platform
