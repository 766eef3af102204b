/*
 * Decides the fate of a command call from a web page: refused, passed to a plugin, or passed to
 * the dispatcher. The name is split into plugin and command, and the grant check runs before any
 * handler lookup. Only after that are the plugin predicate and the dispatcher flag consulted. The
 * second overload builds a CallSite whose web view label equals the window label and whose origin
 * has an empty URL.
 */
#include "cv/config/acl.hpp"

namespace cv::config {

std::string not_allowed_text(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Decision decide(const CommandAccessAuthority& authority, const CallSite& site, std::string_view name,
                bool dispatcher_handles, const PluginHandles& plugin_handles) {
  Decision d;
  const bool is_plugin = name.starts_with("plugin:");
  std::string_view plugin, command;
  if (is_plugin) {
    // "plugin:" is seven characters long. For example, "plugin:window|show|x" gives plugin
    // "window" and command "show", while "plugin:window" gives an empty command.
    const std::string_view rest = name.substr(7);
    const auto bar = rest.find('|');
    plugin = rest.substr(0, bar);
    if (bar != std::string_view::npos) {
      command = rest.substr(bar + 1);
      command = command.substr(0, command.find('|'));
    }
  }

  // The grant check comes first, so a call to an unknown plugin is refused as not allowed.
  const bool needs_grant = is_plugin || !site.origin.local || authority.has_app_manifest;
  // Plugin calls always need a grant. Other names need one only from a non-local page or when the
  // authority has an app manifest.
  if (needs_grant &&
      authority.resolve_access(name, site.window_label, site.webview_label, site.origin).empty()) {
    d.kind = Decision::Kind::refuse;
    d.error = not_allowed_text(name);
    return d;
  }

  if (is_plugin) {
    if (plugin_handles && plugin_handles(plugin, command)) {
      d.kind = Decision::Kind::admit_plugin;
      d.plugin = std::string(plugin);
      d.command = std::string(command);
    } else {
      d.kind = Decision::Kind::refuse;
      // This error names only the command part, while the dispatcher refusal below names the whole
      // call name.
      d.error = not_found_text(command);
    }
    return d;
  }

  if (dispatcher_handles) {
    d.kind = Decision::Kind::to_dispatcher;
  } else {
    d.kind = Decision::Kind::refuse;
    d.error = not_found_text(name);
  }
  return d;
}

Decision decide(const AppContext& context, std::string_view window_label, bool own_origin_page,
                std::string_view name, bool dispatcher_handles, const PluginHandles& plugin_handles) {
  return decide(context.authority, CallSite{window_label, window_label, PageOrigin{own_origin_page, {}}}, name,
                dispatcher_handles, plugin_handles);
}

}  // namespace cv::config
