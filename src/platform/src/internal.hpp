#pragma once
// Shared state of the window layer. Everything here is touched on the main thread only, unless a
// comment says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/platform/app.hpp"
#include "cv/platform/window.hpp"

namespace cv::platform {

// The isolated script world in which the bridge's message handler and relay live.
inline constexpr const char* kBridgeWorld = "corvane-bridge";
inline constexpr const char* kBridgeHandler = "cv_bridge";
// Requests longer than one piece arrive here in pieces, one message each (cv/core/request_pieces.hpp).
inline constexpr const char* kBridgePieceHandler = "cv_bridge_piece";

// The calls of one window that wait to be read off the main thread (bridge.hpp).
struct BridgeQueue;

struct WindowRecord {
  std::uint64_t id = 0;
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK (toplevel)
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view
  std::string init_script;
  WindowEventHandler on_event;
  PageLoadHandler on_page_load;
  // Until the first load finishes; then it waits in first_frame_waiting for that page's first
  // frame (window.cpp). Each is told once.
  FirstFrameHandler on_first_frame;
  FirstFrameHandler first_frame_waiting;
  bool resizable = true;
  bool always_on_top = false;  // as built; GTK 3 cannot read keep-above back
  bool focus_on_show = true;
  // Events the current document listens to: event name -> handler ids.
  std::map<std::string, std::set<std::int64_t>> listeners;
  // Created with the bridge; the worker reading a call holds it too, so it outlives the window.
  std::shared_ptr<BridgeQueue> bridge_queue;
  // The last own-origin document the top frame showed; where a stray foreign document is sent back.
  std::string last_own_uri;
  // The page the window was built with; shown again after a crash when no document was shown yet.
  std::string home_uri;
  // When the web process serving this view ended lately (monotonic microseconds), to tell a
  // crash loop from a single crash.
  std::deque<std::int64_t> terminations;
  // What the window shows (set_shape); none for the whole window.
  std::optional<std::vector<ShapeRect>> shape;
  // The shape is applied again to each new frame a window manager gives the window.
  bool shape_follows_map = false;
  // A crash loop stopped reloading this view's page: it stays blank until the user asks again.
  bool left_blank = false;
  // The view's web process has committed a document of its own. Until then WebKit drops a reload
  // (it finds only the empty first document) yet counts the view as loading for good.
  bool has_document = false;
  // The visibility last reported to the visibility listener.
  std::optional<bool> reported_visible;
  // Last reported geometry, to tell moves from resizes.
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
  // A size asked for a shown window that it does not have yet, and a move that waits for it
  // (window_place.cpp); logical pixels. Counts the waits so a late time-out ends only its own.
  std::optional<std::pair<int, int>> size_asked;
  std::optional<std::pair<int, int>> move_waiting;
  std::uint64_t move_waits = 0;
};

struct WindowAccess {
  static Window make(const WindowRecord& r) { return Window(r.label, r.id); }
  static std::uint64_t id(const Window& w) { return w.id_; }
};

struct AppState {
  AppOptions options;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WindowRecord>> windows;
  std::uint64_t next_window_id = 1;
  GrantCheck grant_check;
  const Dispatcher* dispatcher = nullptr;
  AssetServer asset_server;
  std::function<void(RunEvent)> run_event_handler;
  std::vector<std::string> page_scripts = global_scripts();
  std::function<void(const std::string&)> log;
  VisibilityListener visibility_listener;
  // What the page request guard in each web process is told (see page_guard.cpp).
  std::uint16_t page_port = 0;
  std::vector<std::uint32_t> page_owners;
  int exit_code = 0;
  bool exiting = false;
};

// Null before init().
AppState* app_state();

// Hands the page request guard's folder and the current access to each web process as it starts.
void follow_page_guard(AppState& app);

WindowRecord* find_record(std::uint64_t id);
WindowRecord* find_record_by_label(const std::string& label);
WindowRecord* find_record_by_content(WebKitUserContentManager* content);

// Runs fn on the main thread and hands back its result; from a worker it waits for the answer.
// Fails with "event loop has ended" when the main thread can no longer run it, and with
// "application not initialised" before init().
template <class T>
Result<T> on_main(std::function<Result<T>()> fn);

// Implemented in app.cpp.
bool post_main_impl(std::function<void()> fn);
std::string loop_ended_text();

// The shell log, or the handler set with set_log. Main thread.
void log_text(const std::string& line);

// Bridge (bridge.cpp, bridge_events.cpp).
void attach_bridge(WindowRecord& record);
void install_user_scripts(WindowRecord& record);
void deliver_event(WindowRecord& record, const std::string& event, const std::string& envelope_json);
// Whether the window's document listens to the event.
bool listens(const WindowRecord& record, const std::string& event);
// The envelope {"event":..., "payload":...} pages get; nullopt once it would take more than
// `max_bytes`. Only measured, and given back empty, when `measure_only`. Any thread.
std::optional<std::string> event_envelope(std::string_view event, const Json& payload,
                                          std::size_t max_bytes = SIZE_MAX, bool measure_only = false);

// Page scripts (scripts.cpp).
const std::string& core_script();
const std::string& relay_script();
std::string guarded_init_script(const std::string& script);

// Gives the frames a window manager put the window in the window's input region, or none
// (frame_input_shape.cpp). Main thread.
void shape_frame_input(GtkWindow* window, const cairo_region_t* region);

// Whether the X screen has a tray manager of the older XEmbed protocol, the one indicator libraries
// fall back to when no tray host answers them (xembed_probe.cpp). Main thread.
bool xembed_tray_present();

// Follows the desktop's colour scheme from now on (colour_scheme.cpp). Main thread, after GTK.
void follow_colour_scheme();

// Navigation policy (window_navigation.cpp): connects the view's policy signals.
void follow_navigation_policy(WebKitWebView* view, gpointer key);
// After a commit: remembers an own-origin document, or sends a foreign one back to the last of ours.
void keep_own_document(WindowRecord& record);

// Web-process crash recovery (window_crash.cpp): connects the view's termination signal.
void recover_from_crashes(WebKitWebView* view, gpointer key);

// Sizing and placing (window_place.cpp), logical pixels: a shown window is moved only once it has
// the size last asked for, so a window manager judges the move against the new size.
// The pointer as the X server has it now: its root position (logical) and the first button held
// (1 to 5; 0 for none). Empty without a display or a pointer.
struct PointerState {
  GdkDevice* device = nullptr;
  int x = 0;
  int y = 0;
  int button = 0;
};
std::optional<PointerState> pointer_state(GdkDisplay* display);

void size_window(WindowRecord& record, int width, int height);
void place_window(WindowRecord& record, int x, int y);
// From the window's configure events: lets a waiting move go once the size has landed.
void window_configured(WindowRecord& record);
// Takes the move still waiting for a resize, if any (a window being hidden goes there at once).
std::optional<std::pair<int, int>> take_waiting_move(WindowRecord& record);

// Geometry helpers (geometry.cpp), main thread.
Monitor monitor_info(GdkMonitor* monitor);
double window_scale(const WindowRecord& record);
PhysicalPosition outer_position_of(const WindowRecord& record);
// The top-left corner of the frame around `window` (both in screen pixels); the window's own when
// `frame` does not hold it, as a frame that could not be read does not.
GdkPoint frame_corner(const GdkRectangle& frame, const GdkRectangle& window);
PhysicalSize inner_size_of(const WindowRecord& record);

}  // namespace cv::platform

#include "on_main.inl"

namespace cv::platform {

// Runs fn on the main thread with the window's record; "window not found" once it is gone.
template <class T>
Result<T> with_record(const Window& w, std::function<Result<T>(WindowRecord&)> fn) {
  std::uint64_t id = WindowAccess::id(w);
  return on_main<T>([id, fn = std::move(fn)]() -> Result<T> {
    auto* r = find_record(id);
    if (!r) return Result<T>::fail("window not found");
    return fn(*r);
  });
}

}  // namespace cv::platform
