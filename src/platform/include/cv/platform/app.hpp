#pragma once
#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/core/json.hpp"
#include "cv/platform/result.hpp"

namespace cv {
class Dispatcher;
}

// The application object of the window layer: GTK start-up, the main loop, the shared web
// context with the application's own origin, the command bridge and the exit sequence.
//
// Order of use (all on the main thread):
//   1. init(options)            - GTK, the web context, the `corvane` scheme, cv::shell hooks
//   2. set_dispatcher / set_grant_check / set_asset_server / set_run_event_handler
//   3. run(setup)               - calls setup, then runs the main loop until exit
namespace cv::platform {

// The application's own origin. "main" opens the origin itself; other pages live under it.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kOrigin = "corvane://localhost";

// The URL a page path opens: "index.html" (or "") -> the bare origin, "x.html" -> origin + "/x.html".
std::string page_url(std::string_view page);

// True when the URL belongs to the own origin (scheme corvane, host localhost).
bool is_own_origin(std::string_view url);

struct AppOptions {
  // Persistent website data (localStorage, IndexedDB, cookies) shared by every window.
  std::filesystem::path data_dir;
  // Cache of the web views (may be empty: then below data_dir).
  std::filesystem::path cache_dir;
  // The version text answered to the pages' app.getVersion() ("plugin:app|version").
  std::string version;
  // Application name handed to WebKit automation and notifications; also the name the pages'
  // app plugin answers and the name of the autostart desktop entry.
  std::string app_name;
  // The application's identifier ("plugin:app|identifier").
  std::string identifier;
  // How the program was packaged ("deb", "rpm", "appimage", ...); empty when unknown, which the
  // pages' "plugin:app|bundle_type" answers as null.
  std::string bundle_type;
  // Allow WebKit automation (WebKitWebDriver): views are created as controlled by automation and
  // a session's request for a new browsing context is answered with the window "main".
  bool automation = false;
  // The folder of the page request guard, the web process extension that lets a request to a
  // local address leave only for the current server's port (see set_page_access).
  std::filesystem::path web_extensions_dir;
};

// Initialises GTK and the shared web context and installs the cv::shell hooks (post_main,
// emit_all, emit_to). Fails with an error text when there is no display or it was called before.
Status init(const AppOptions& options);

bool is_main_thread();

// The port of the server the pages may reach now (0: none) and the uids trusted to listen there.
// Every web process is told at once and each new one at its start; from then on a page's request
// to a local address leaves only for that port, and only while each listener there is one of
// these owners. Main thread or any other (then posted to the main thread).
void set_page_access(std::uint16_t port, std::vector<std::uint32_t> owners);

// The icon of every window that sets none of its own: straight-alpha RGBA pixels, row by row from
// the top-left corner (width x height x 4 bytes). Main thread, after init().
Status set_default_window_icon(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// --- the command bridge -------------------------------------------------------------------

// Who is calling: the window and web view labels (equal here: one view per window) and the page.
struct CallSource {
  std::string window;
  std::string webview;
  bool local = true;  // the page is served by the shell itself (always so: foreign pages get no bridge)
  std::string url;
};

// The grant check of plugin commands: true when the grant admits the full command name
// ("plugin:<plugin>|<command>") for that source. Installed by the application from its
// configuration. Without one, every call that needs a grant is refused.
using GrantCheck = std::function<bool(std::string_view full_name, const CallSource& source)>;
void set_grant_check(GrantCheck check);

// The application's own commands. Names that do not start with "plugin:" go to it; the
// dispatcher must outlive the main loop.
void set_dispatcher(const Dispatcher* dispatcher);

// How the bridge decides a call (the same rule the pages see):
//   - a plugin command ("plugin:" prefix) needs a grant, else "Command <full> not allowed by ACL";
//   - a granted plugin command is answered by the built-in plugins "app", "autostart", "dialog",
//     "event", "path", "webview" and "window" (their argument names and answers are written beside
//     the page wrappers in scripts.cpp); any other answers "Command <command> not found";
//   - any other name goes to the dispatcher; an unknown one answers "Command <name> not found".
// Exactly one answer per call, also when the page reloaded meanwhile.

// The global page interface, in order: the core script (creates window.__CV_SHELL__ with core,
// event and app), then one script each adding the members autostart, dialog, notification and
// updater. Each acts only in the top frame of an own-origin document.
const std::vector<std::string>& global_scripts();

// The scripts added to every web view created from now on, at document start, before the window's
// own initialisation script (the application hands in the list its context holds). Without a
// call, global_scripts() is used.
void set_global_scripts(std::vector<std::string> scripts);

// --- serving the own origin ---------------------------------------------------------------

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Called on the main thread for every request to the own origin with the full request URL
// (e.g. "corvane://localhost/bubble.html?x=1"). Without a server every request gets 404.
using AssetServer = std::function<AssetResponse(const std::string& url)>;
void set_asset_server(AssetServer server);

// --- run events and the loop --------------------------------------------------------------

enum class RunEvent { exit_requested, exit };
// Both events are delivered, in this order, when the application ends; the exit is never vetoed.
void set_run_event_handler(std::function<void(RunEvent)> handler);

// Runs `setup` on the main thread before any other event is handled, then the main loop.
// When setup fails, the loop is not entered and its error is returned (the caller reports it).
// Otherwise returns the exit code passed to exit_app once the loop has ended; the run events
// have been delivered by then.
Result<int> run(std::function<Status()> setup);

// Ends the application with that code: delivers the run events on the main thread, then ends
// the loop. Any thread.
void exit_app(int code);

// Where the window layer writes its log lines (a web process that ended, ...); the shell log
// (cv::log_line) unless set. Main thread, after init().
void set_log(std::function<void(const std::string&)> log);

// Told on the main thread whenever a window is shown or hidden, by the application or by a page
// (its "plugin:window|show" / "hide"), once the change has settled; not when a window is destroyed.
using VisibilityListener = std::function<void(const std::string& label, bool visible)>;
void set_visibility_listener(VisibilityListener listener);

// Posts fn to the main thread; false (fn dropped) once the loop has ended. FIFO order.
bool post_main(std::function<void()> fn);

// Sends an event ({event, payload}) to every window, or to the windows with that label (false when
// none has it). Any thread.
void emit_all(std::string_view event, const Json& payload = nullptr);
bool emit_to(std::string_view label, std::string_view event, const Json& payload = nullptr);

// The folder holding the application's resources (the executable's folder); none when unknown.
std::optional<std::filesystem::path> resource_dir();

// Opens an http(s) URL in the desktop's browser. Any thread.
Status open_external(const std::string& url);

}  // namespace cv::platform
