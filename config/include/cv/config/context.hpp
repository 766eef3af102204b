#pragma once
// The application context: everything the webview shell needs before the event loop starts —
// configuration, package details, icons, the command access authority and the embedded files.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/config/app_config.hpp"
#include "cv/config/permissions.hpp"
#include "cv/web/embedded.hpp"

namespace cv::config {

// Where a grant entry applies: pages the shell serves itself, or remote pages matching a pattern.
struct GrantOrigin {
  bool local = true;
  std::string url_pattern;  // glob; only for remote entries
};

struct GrantEntry {
  GrantOrigin origin;
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
  std::optional<std::string> scope;
};

// Full command name ("plugin:window|show") -> grant entries, in byte order of the name.
using ResolvedCommands = std::map<std::string, std::vector<GrantEntry>>;

// The calling page as the command bridge sees it.
struct PageOrigin {
  bool local = true;     // served by the shell itself (own scheme and host)
  std::string_view url;  // the page's URL; only looked at for remote pages
};

struct CommandAccessAuthority {
  PermissionCatalogue catalogue;  // carried beside the resolved sets, never consulted by decisions
  ResolvedCommands allowed_commands;
  ResolvedCommands denied_commands;
  std::map<std::string, Json> command_scopes;
  std::map<std::string, Json> global_scopes;
  bool has_app_manifest = false;  // the shell's own commands carry no manifest

  // The grant entries that admit this call; empty when none does or the command is denied.
  std::vector<const GrantEntry*> resolve_access(std::string_view full_name, std::string_view window_label,
                                                std::string_view webview_label, const PageOrigin& origin) const;
};

// The permission names granted to the windows "main" and "bubble" for local pages.
inline constexpr std::string_view kGrantedPermissions[] = {
    "core:default",           "autostart:default",           "dialog:default",
    "core:window:allow-hide", "core:window:allow-set-focus", "core:window:allow-show",
    "core:window:allow-start-dragging", "core:window:allow-unminimize"};

// The grant in resolved form: 103 full command names, each with one local entry for "bubble" and
// "main". It is compiled in; the tests hold it equal to the expansion of kGrantedPermissions.
ResolvedCommands resolved_grant();

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // straight alpha, rows from the top-left corner
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The product's mark, 32 x 32 RGBA, shown by every window that sets no icon of its own.
WindowIcon default_window_icon();

struct AppContext {
  AppConfiguration config;
  PackageDetails package;
  std::optional<std::vector<std::uint8_t>> app_icon;  // none in this build
  std::optional<WindowIcon> default_window_icon;
  std::optional<WindowIcon> tray_icon;  // none: the tray gets its icon from the setup hook
  CommandAccessAuthority authority;
  std::unique_ptr<web::EmbeddedFileTable> assets;
  // Added, in order, to the initialisation scripts of every web view (main frame only): the window
  // layer's core script, which creates the global page interface object, then the plugins' member
  // scripts ("autostart", "dialog", "notification", "updater").
  std::optional<std::vector<std::string>> global_scripts;
};

namespace run {

// Assembles the application context from constants. The script texts belong to the window layer
// (it owns the bridge they talk to), so start-up hands them in; they become global_scripts as given.
AppContext inner(web::EmbeddedFileTable assets, std::vector<std::string> global_scripts);

// Stack size of the thread that builds the context.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `body` on a new thread with an 8 MiB stack and joins it. Never returns on failure: a thread
// that cannot be created ("unable to create thread with 8MiB stack"), a body that throws (one line
// on stderr) or a failed join ("threads should not terminate unexpectedly") end the process with
// status 101.
void on_context_thread(const std::function<void()>& body);

// `inner` on the context thread: what start-up calls.
AppContext build_context(web::EmbeddedFileTable assets, std::vector<std::string> global_scripts);

}  // namespace run
}  // namespace cv::config
