/*
 * Builds the permission catalogue and expands permission names into the full command names they
 * allow and deny. Most manifests follow the pair rule: one allow and one deny permission per
 * command, plus a default set of member identifiers. The "core" manifest has no permissions of its
 * own; its default set names the default sets of the "core:<P>" manifests. expand_permission
 * splits a name at its last colon into manifest key and identifier, recurses through default sets,
 * and collects names built by full_command_name.
 */
#include "cv/config/permissions.hpp"

#include <initializer_list>

namespace cv::config {
namespace {

// Permission identifiers spell a command with "-" for "_".
std::string dashed(std::string_view command) {
  // For example, "is_enabled" becomes "is-enabled"; only underscores change.
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// emplace leaves an existing identifier in place, so a second permission with an identifier
// already present is dropped rather than replacing the first. The identifier is copied into the
// permission before being moved into the map key.
void add_permission(PermissionManifest& m, std::string identifier, std::string command, bool allow) {
  Permission p;
  p.identifier = identifier;
  (allow ? p.allowed_commands : p.denied_commands).push_back(std::move(command));
  m.permissions.emplace(std::move(identifier), std::move(p));
}

// A manifest by the pair rule: "allow-<c>" and "deny-<c>" for each command c.
PermissionManifest manifest(std::initializer_list<std::string_view> commands,
                            std::initializer_list<std::string_view> default_members) {
  PermissionManifest m;
  for (std::string_view c : commands) {
    // For example, command "is_enabled" yields "allow-is-enabled", which allows "is_enabled", and
    // "deny-is-enabled", which denies it. Commands keep their underscores; only identifiers are
    // dashed.
    add_permission(m, "allow-" + dashed(c), std::string(c), true);
    add_permission(m, "deny-" + dashed(c), std::string(c), false);
  }
  // The set gets identifier "default" and an empty description. Members are stored as given,
  // without checking them against the permissions, so an unknown member shows up only when
  // expansion fails.
  PermissionSet set{"default", "", {}};
  for (std::string_view member : default_members) set.members.emplace_back(member);
  m.default_set = std::move(set);
  return m;
}

}  // namespace

std::string full_command_name(std::string_view plugin_key, std::string_view command) {
  std::string_view plugin = plugin_key;
  // Only the "core:" prefix is removed. For example, ("core:window", "show") gives
  // "plugin:window|show" and ("dialog", "open") gives "plugin:dialog|open".
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  std::string out = "plugin:";
  out.append(plugin).append("|").append(command);
  return out;
}

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue cat;

  // cat.emplace keeps the first manifest for a key, so each key here must be distinct to take
  // effect.
  cat.emplace("autostart", manifest({"disable", "enable", "is_enabled"},
                                    {"allow-enable", "allow-disable", "allow-is-enabled"}));

  // With no commands this manifest has no permissions. Each member contains a colon, so expansion
  // resolves it through the catalogue, not within this manifest.
  cat.emplace("core", manifest({}, {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}));

  // The default set covers only part of the commands. For example, "app_hide" has its allow and
  // deny permissions but is reached only by naming "core:app:allow-app-hide".
  cat.emplace("core:app",
              manifest({"app_hide", "app_show", "bundle_type", "default_window_icon",
                        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                        "supports_multiple_windows", "toolkit_version", "version"},
                       {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier",
                        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                        "allow-supports-multiple-windows"}));

  cat.emplace("core:event", manifest({"emit", "emit_to", "listen", "unlisten"},
                                     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

  cat.emplace("core:image",
              manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));

  cat.emplace("core:menu",
              manifest({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
                       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
                        "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
                        "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
                        "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
                        "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
                        "allow-is-checked", "allow-set-checked", "allow-set-icon"}));

  cat.emplace("core:path",
              manifest({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                        "resolve_directory"},
                       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}));

  cat.emplace("core:resources", manifest({"close"}, {"allow-close"}));

  cat.emplace("core:tray",
              manifest({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                        "allow-set-icon-as-template", "allow-set-icon-with-as-template",
                        "allow-set-show-menu-on-left-click"}));

  // The default set holds only four read-style permissions; the other commands need their own
  // allow permissions to be named.
  cat.emplace("core:webview",
              manifest({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                        "set_webview_background_color", "set_webview_focus", "set_webview_position",
                        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                        "webview_position", "webview_show", "webview_size"},
                       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                        "allow-internal-toggle-devtools"}));

  // The default set lists queries only. Commands such as "show", "hide" or "set_focus" are reached
  // only through their own permissions, for example "core:window:allow-show".
  cat.emplace(
      "core:window",
      manifest({"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
                "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
                "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
                "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
                "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
                "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
                "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
                "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
                "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
                "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
                "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
                "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme",
                "title", "toggle_maximize", "unmaximize", "unminimize"},
               {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
                "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
                "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
                "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
                "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
                "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
                "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
                "allow-internal-toggle-maximize"}));

  {
    PermissionManifest dialog = manifest({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
    // "ask" and "confirm" are message boxes too, so their permissions govern "message".
    for (std::string_view kind : {"ask", "confirm"}) {
      // For example, "dialog:allow-ask" allows "plugin:dialog|message" just as
      // "dialog:allow-message" does. These identifiers differ from the pair rule's, so no emplace
      // is dropped.
      add_permission(dialog, "allow-" + std::string(kind), "message", true);
      add_permission(dialog, "deny-" + std::string(kind), "message", false);
    }
    cat.emplace("dialog", std::move(dialog));
  }

  cat.emplace("notification",
              manifest({"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission",
                        "show"},
                       {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
                        "allow-register-action-types", "allow-register-listener", "allow-cancel",
                        "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
                        "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
                        "allow-create-channel", "allow-permission-state"}));

  // Keys outside core keep their full key in command names, for example "plugin:updater|check".
  cat.emplace("updater", manifest({"check", "download", "download_and_install", "install"},
                                  {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  return cat;
}

namespace {

// Declared ahead because expand_identifier and expand_into call each other.
bool expand_into(const PermissionCatalogue& cat, std::string_view name, CommandSets& out, int depth);

bool expand_identifier(const PermissionCatalogue& cat, const std::string& key, const PermissionManifest& m,
                       std::string_view identifier, CommandSets& out, int depth) {
  if (identifier == "default") {
    if (!m.default_set) return false;
    for (const std::string& member : m.default_set->members) {
      // A member containing a colon is a whole permission name resolved through the catalogue. A
      // member without one is an identifier in this same manifest. Each nesting level adds one to
      // depth.
      const bool ok = member.find(':') != std::string::npos
                          ? expand_into(cat, member, out, depth + 1)
                          : expand_identifier(cat, key, m, member, out, depth + 1);
      // Expansion stops at the first failing member. Names already added to out stay there, but
      // expand_permission then discards the whole result.
      if (!ok) return false;
    }
    return true;
  }
  const auto p = m.permissions.find(std::string(identifier));
  // Asking for "default" in a manifest with no default set fails above; an unknown identifier
  // fails here.
  if (p == m.permissions.end()) return false;
  // The sets drop duplicates, and allowed and denied are kept apart with no subtraction; callers
  // decide how denials apply. For example, identifier "allow-ask" under key "dialog" adds
  // "plugin:dialog|message" to allowed.
  for (const std::string& c : p->second.allowed_commands) out.allowed.insert(full_command_name(key, c));
  for (const std::string& c : p->second.denied_commands) out.denied.insert(full_command_name(key, c));
  return true;
}

bool expand_into(const PermissionCatalogue& cat, std::string_view name, CommandSets& out, int depth) {
  // Depth counts nesting. "core:default" runs at 0, its member "core:path:default" at 1, and
  // "allow-resolve" inside that at 2. A chain nested deeper than eight levels fails.
  if (depth > 8) return false;  // a set that names itself would never end
  // Splitting at the last colon turns "core:window:allow-show" into key "core:window" and
  // identifier "allow-show", and "dialog:default" into "dialog" and "default". A name with no
  // colon, or whose key is not in the catalogue, fails.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto m = cat.find(std::string(name.substr(0, colon)));
  if (m == cat.end()) return false;
  // The catalogue's own key string is passed on, so names built deeper use the manifest's key even
  // when the permission came through another manifest's default set.
  return expand_identifier(cat, m->first, m->second, name.substr(colon + 1), out, depth);
}

}  // namespace

// Returns nullopt on any failure, so a partial expansion never reaches the caller. For example,
// "core:default" yields every command allowed by the nine core default sets, and "dialog:deny-ask"
// yields only a denied "plugin:dialog|message".
std::optional<CommandSets> expand_permission(const PermissionCatalogue& catalogue, std::string_view name) {
  CommandSets out;
  if (!expand_into(catalogue, name, out, 0)) return std::nullopt;
  return out;
}

}  // namespace cv::config
