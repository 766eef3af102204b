/*
 * Holds the compiled-in grant as a table of plugin commands and checks calls against it.
 * resolved_grant turns each table command into a full name "plugin:<p>|<c>" mapped to one entry.
 * That entry admits local pages in windows "bubble" and "main".
 * CommandAccessAuthority::resolve_access looks a full name up in the authority's denied and
 * allowed maps and returns the entries whose origin and labels fit. Labels and remote URLs are
 * matched as fnmatch patterns.
 */
#include <fnmatch.h>

#include "cv/config/context.hpp"

namespace cv::config {
namespace {

struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The grant of both windows, resolved: what kGrantedPermissions expands to through the catalogue.
const PluginCommands kGrant[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "toolkit_version", "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "hide",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus", "show", "start_dragging",
      "theme", "title", "unminimize"}},
};

// With flags 0, '*' and '?' also match '/', and the whole text must match the pattern. For
// example, "ma*" matches "main" but not "xmain".
bool glob_match(const std::string& pattern, std::string_view text) {
  return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  for (const std::string& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

}  // namespace

ResolvedCommands resolved_grant() {
  ResolvedCommands out;
  for (const PluginCommands& p : kGrant)
    for (std::string_view c : p.commands)
      out[std::string("plugin:").append(p.plugin).append("|").append(c)].push_back(
          GrantEntry{GrantOrigin{true, {}}, {"bubble", "main"}, {}, std::nullopt});
  return out;
}

std::vector<const GrantEntry*> CommandAccessAuthority::resolve_access(std::string_view full_name,
                                                                      std::string_view window_label,
                                                                      std::string_view webview_label,
                                                                      const PageOrigin& origin) const {
  std::vector<const GrantEntry*> admitted;
  const std::string key(full_name);
  // A denial outranks any allowance for the same full name. An unknown name also yields an empty
  // result.
  if (denied_commands.contains(key)) return admitted;
  const auto it = allowed_commands.find(key);
  if (it == allowed_commands.end()) return admitted;
  for (const GrantEntry& e : it->second) {
    // A local page fits only local entries. A non-local page fits only non-local entries whose URL
    // pattern matches its URL.
    const bool origin_fits = origin.local ? e.origin.local
                                          : (!e.origin.local && glob_match(e.origin.url_pattern, origin.url));
    if (!origin_fits) continue;
    // One fitting label suffices: either the web view label against the web view patterns or the
    // window label against the window patterns. The returned pointers point into allowed_commands.
    if (any_match(e.webviews, webview_label) || any_match(e.windows, window_label)) admitted.push_back(&e);
  }
  return admitted;
}

}  // namespace cv::config
