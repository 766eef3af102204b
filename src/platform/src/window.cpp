/*
 * Creates and manages top-level GTK windows, each holding one WebKit web view. A window's state
 * lives in a WindowRecord owned by app_state()->windows. Its numeric id is passed to every GTK
 * signal as user data, so each handler looks the record up again and does nothing once it is gone.
 * GTK signals turn into WindowEvents for the record's handler, while page loads, the first painted
 * frame and visibility changes each go to their own callbacks. Public Window methods run their
 * work on the main thread through with_record or on_main, and a record is erased only in
 * on_destroy, after its destroyed event.
 */
#include "cv/platform/window.hpp"

#include <cmath>

#include "internal.hpp"

namespace cv::platform {
namespace {

Window handle(const WindowRecord& r) { return WindowAccess::make(r); }

// Exceptions from the handler are dropped so they never cross GTK's C frames.
void notify(WindowRecord& record, WindowEvent& event) {
  if (!record.on_event) return;
  WindowEventHandler handler = record.on_event;  // the handler may replace itself
  try {
    handler(handle(record), event);
  } catch (...) {
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = find_record(reinterpret_cast<std::uintptr_t>(data));
  if (!record) return FALSE;
  WindowEvent event{};
  event.kind = WindowEvent::Kind::close_requested;
  notify(*record, event);
  // The handler tells GTK to keep the window by setting close_prevented on the event.
  return event.close_prevented ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

void on_destroy(GtkWidget*, gpointer data) {
  std::uint64_t id = reinterpret_cast<std::uintptr_t>(data);
  auto* record = find_record(id);
  if (!record) return;
  WindowEvent event{};
  event.kind = WindowEvent::Kind::destroyed;
  // The destroyed event is sent while the record still exists, so the handler can still use its
  // handle; the erase then frees the record.
  notify(*record, event);
  auto& list = app_state()->windows;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->id == id) {
      list.erase(it);
      break;
    }
  }
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* record = find_record(reinterpret_cast<std::uintptr_t>(data));
  if (!record) return FALSE;
  window_configured(*record);
  PhysicalPosition pos = outer_position_of(*record);
  PhysicalSize size = inner_size_of(*record);
  // The first configure always reports both a resize and a move, because last_size and
  // last_position start empty; later ones report only real changes.
  if (!record->last_size || record->last_size->width != size.width || record->last_size->height != size.height) {
    record->last_size = size;
    WindowEvent event{};
  event.kind = WindowEvent::Kind::resized;
    event.size = size;
    notify(*record, event);
  }
  // Looked up again because the resize handler may have destroyed the window, which erases the
  // record.
  record = find_record(reinterpret_cast<std::uintptr_t>(data));
  if (record && (!record->last_position || record->last_position->x != pos.x || record->last_position->y != pos.y)) {
    record->last_position = pos;
    WindowEvent event{};
  event.kind = WindowEvent::Kind::moved;
    event.position = pos;
    notify(*record, event);
  }
  // FALSE lets GTK go on with its own configure handling.
  return FALSE;
}

// Connected to both focus-in and focus-out; the event's in flag tells the two apart.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* record = find_record(reinterpret_cast<std::uintptr_t>(data));
  if (!record) return FALSE;
  WindowEvent event{};
  event.kind = WindowEvent::Kind::focused;
  event.focused = focus->in != 0;
  notify(*record, event);
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* record = find_record(reinterpret_cast<std::uintptr_t>(data));
  if (!record) return;
  WindowEvent event{};
  event.kind = WindowEvent::Kind::scale_changed;
  event.scale_factor = window_scale(*record);
  notify(*record, event);
}

void on_first_frame(GObject* source, GAsyncResult* result, gpointer data) {
  auto id = reinterpret_cast<std::uintptr_t>(data);
  // A failed wait (the document went away, say) still reports: waiting on would hold the caller.
  g_autoptr(GError) error = nullptr;
  // The call is finished here even when it failed, and g_autoptr frees the result and the error.
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  auto* record = find_record(id);
  // The handler fires at most once: it is moved out and cleared before the call, so a later
  // completion finds nothing waiting.
  if (!record || !record->first_frame_waiting) return;
  FirstFrameHandler handler = std::move(record->first_frame_waiting);
  record->first_frame_waiting = nullptr;
  try {
    handler(handle(*record));
  } catch (...) {
  }
}

// "load finished" comes before the page is drawn. An animation frame callback runs just before
// its frame is painted, so the second one tells that the first frame is on screen. Asked in the
// bridge's world, out of reach of the page's globals and policy.
void watch_first_frame(WindowRecord& record) {
  // on_first_frame is moved into first_frame_waiting and cleared, so only the first load that
  // finishes starts the watch and later loads do not.
  if (!record.on_first_frame) return;
  record.first_frame_waiting = std::move(record.on_first_frame);
  record.on_first_frame = nullptr;
  static constexpr const char* kTwoFrames =
      "for (let i = 0; i < 2; i++) await new Promise(r => requestAnimationFrame(r));";
  // The id travels as a pointer-sized integer, not as a pointer to the record, so on_first_frame
  // checks that the record still exists.
  webkit_web_view_call_async_javascript_function(record.view, kTwoFrames, -1, nullptr, kBridgeWorld, nullptr, nullptr,
                                                 on_first_frame,
                                                 reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(record.id)));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* record = find_record(reinterpret_cast<std::uintptr_t>(data));
  if (!record) return;
  // Commit is when the new document replaces the old one, so per-document state is reset there
  // before any of its scripts can register listeners.
  if (load == WEBKIT_LOAD_COMMITTED) {
    record->listeners.clear();  // a new document listens anew
    record->left_blank = false;  // something brought a page back (a reset's reload, say)
    record->has_document = true;
    keep_own_document(*record);
  }
  // Only started and finished are reported; commit and the other load stages stop here.
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  if (load == WEBKIT_LOAD_FINISHED) watch_first_frame(*record);
  if (!record->on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadEvent event{load == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::started : PageLoadEvent::Kind::finished,
                      uri ? uri : ""};
  PageLoadHandler handler = record->on_page_load;
  try {
    handler(handle(*record), event);
  } catch (...) {
  }
}

// Told once a show or hide has settled, and only when the visibility really changed. A window being
// destroyed is hidden on its way out; its record is gone by the time this runs, so that is no change.
void report_visibility(std::uint64_t id) {
  // Posting to the main loop lets the show or hide finish before the visible state is read; the
  // record is looked up again by id when the posted work runs.
  post_main_impl([id] {
    auto* record = find_record(id);
    AppState* app = app_state();
    if (!record || !app) return;
    bool visible = gtk_widget_get_visible(GTK_WIDGET(record->window)) != 0;
    // reported_visible starts as spec.visible, so showing a window that was created visible is not
    // reported as a change.
    if (record->reported_visible == visible) return;
    record->reported_visible = visible;
    if (!app->visibility_listener) return;
    VisibilityListener listener = app->visibility_listener;  // the listener may replace itself
    // The label is copied so the listener gets a stable string even if it destroys the window.
    std::string label = record->label;
    try {
      listener(label, visible);
    } catch (...) {
    }
  });
}

// Posting can throw, and that exception must not unwind through GTK's signal frames.
void on_visibility(GtkWidget*, gpointer data) {
  try {
    report_visibility(reinterpret_cast<std::uintptr_t>(data));
  } catch (...) {
  }
}

// Some window managers (icewm, fluxbox) focus each window they map, whatever its user time asks. A
// window that must not take the focus when shown is therefore mapped as taking no input at all;
// it takes input again once the pointer moves over it, long after the manager decided.
void show_record(WindowRecord& r) {
  // Only a window that is not yet visible is switched to taking no input, so calling show on a
  // visible window leaves its focus alone.
  if (!r.focus_on_show && !gtk_widget_get_visible(GTK_WIDGET(r.window))) gtk_window_set_accept_focus(r.window, FALSE);
  gtk_widget_show(GTK_WIDGET(r.window));
}

// Connected only for windows created unfocused, with no user data; the first pointer motion
// restores focus taking.
gboolean on_pointer_moved(GtkWidget* view, GdkEvent*, gpointer) {
  if (auto* window = GTK_WINDOW(gtk_widget_get_toplevel(view)); !gtk_window_get_accept_focus(window))
    gtk_window_set_accept_focus(window, TRUE);
  // FALSE passes the motion on so the web view still receives it.
  return FALSE;
}

Result<Window> build(const WindowSpec& spec) {
  AppState* app = app_state();
  // Labels are unique, so a second window with the same label fails before any GTK object is made.
  if (find_record_by_label(spec.label))
    return Result<Window>::fail("a window with the label `" + spec.label + "` already exists");

  auto record = std::make_unique<WindowRecord>();
  // Ids only grow, so a destroyed window's id is never reused, and a late signal for it cannot
  // reach a newer window.
  record->id = app->next_window_id++;
  record->label = spec.label;
  record->init_script = spec.init_script;
  record->home_uri = page_url(spec.page);
  record->reported_visible = spec.visible;
  record->on_page_load = spec.on_page_load;
  record->on_first_frame = spec.on_first_frame;
  record->resizable = spec.resizable;
  record->always_on_top = spec.always_on_top;
  record->focus_on_show = spec.focused;
  gpointer key = reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(record->id));

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) return Result<Window>::fail("cannot create a window");
  GtkWindow* window = GTK_WINDOW(win);
  record->window = window;
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_decorated(window, spec.decorated);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  gtk_window_set_focus_on_map(window, spec.focused);
  gtk_window_set_resizable(window, spec.resizable);
  // Sizes are rounded to the nearest integer, for example 799.6 gives 800.
  int w = static_cast<int>(std::lround(spec.inner_size.width));
  int h = static_cast<int>(std::lround(spec.inner_size.height));
  // A resizable window only gets a starting size the user can change, while a fixed one gets a
  // size request that GTK will not shrink below.
  if (spec.resizable) {
    gtk_window_set_default_size(window, w, h);
  } else {
    gtk_widget_set_size_request(win, w, h);
  }
  if (spec.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(spec.min_inner_size->width));
    geometry.min_height = static_cast<int>(std::lround(spec.min_inner_size->height));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.position)
    gtk_window_move(window, static_cast<int>(std::lround(spec.position->x)), static_cast<int>(std::lround(spec.position->y)));
  // An RGBA visual is used only when the screen offers one; together with the cleared view
  // background below, this lets the window show through.
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Our pages never go back to an earlier document, so a back/forward cache only holds memory.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Each view gets a web process of its own: a page busy in a long script (or a hostile call it
  // builds) then holds only itself, never the other window. It costs a second process's memory.
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context,
                                                   "user-content-manager", content, "settings", settings,
                                                   "is-controlled-by-automation",
                                                   app->options.automation ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the settings passed at construction.
  g_object_unref(settings);
  g_object_unref(content);  // the view holds it
  record->view = WEBKIT_WEB_VIEW(view_widget);
  // This pointer is kept only as a key for find_record_by_content.
  record->content = content;
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(record->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), view_widget);
  gtk_widget_show(view_widget);

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), key);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), key);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), key);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), key);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), key);
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale), key);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), key);
  follow_navigation_policy(record->view, key);
  recover_from_crashes(record->view, key);
  g_signal_connect(win, "show", G_CALLBACK(on_visibility), key);
  g_signal_connect(win, "hide", G_CALLBACK(on_visibility), key);
  // An unfocused window needs this handler to take input again; see show_record.
  if (!spec.focused) g_signal_connect(view_widget, "motion-notify-event", G_CALLBACK(on_pointer_moved), nullptr);

  WindowRecord& ref = *record;
  // The record joins the list before the bridge and the scripts are attached, so lookups by id or
  // content during those steps already find it.
  app->windows.push_back(std::move(record));
  attach_bridge(ref);
  install_user_scripts(ref);
  webkit_web_view_load_uri(ref.view, ref.home_uri.c_str());
  // Shown only after the load has started, and only when the spec asks for it.
  if (spec.visible) show_record(ref);
  return handle(ref);
}

}  // namespace

// Each lookup is a linear search; a null pointer means there is no app state or no match, and
// every handler above treats that as nothing to do.
WindowRecord* find_record(std::uint64_t id) {
  AppState* app = app_state();
  if (!app) return nullptr;
  for (auto& r : app->windows)
    if (r->id == id) return r.get();
  return nullptr;
}

WindowRecord* find_record_by_label(const std::string& label) {
  AppState* app = app_state();
  if (!app) return nullptr;
  for (auto& r : app->windows)
    if (r->label == label) return r.get();
  return nullptr;
}

WindowRecord* find_record_by_content(WebKitUserContentManager* content) {
  AppState* app = app_state();
  if (!app) return nullptr;
  for (auto& r : app->windows)
    if (r->content == content) return r.get();
  return nullptr;
}

// The spec is copied into the task so build runs on the main thread with its own copy.
Result<Window> create_window(const WindowSpec& spec) {
  return on_main<Window>([spec]() { return build(spec); });
}

std::optional<Window> get_window(const std::string& label) {
  auto found = on_main<std::optional<Window>>([label]() -> Result<std::optional<Window>> {
    auto* r = find_record_by_label(label);
    if (!r) return std::optional<Window>{};
    return std::optional<Window>(handle(*r));
  });
  // A failure to run on the main thread is reported the same way as a missing window: as none.
  return found.ok() ? found.value() : std::nullopt;
}

// Returns a snapshot of handles; windows created or destroyed afterwards are not reflected in it.
std::vector<Window> windows() {
  auto all = on_main<std::vector<Window>>([]() -> Result<std::vector<Window>> {
    std::vector<Window> out;
    for (auto& r : app_state()->windows) out.push_back(handle(*r));
    return out;
  });
  return all.ok() ? all.value() : std::vector<Window>{};
}

// The handler is replaced on the main thread; the result of that is not returned.
void Window::set_event_handler(WindowEventHandler handler) const {
  with_record<Done>(*this, [handler = std::move(handler)](WindowRecord& r) -> Status {
    r.on_event = handler;
    return ok_status();
  });
}

Status Window::show() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    show_record(r);
    return ok_status();
  });
}

Status Window::hide() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    // GTK answers a hidden window's position from the position it was first shown at, which a
    // window-manager move (a native drag) never updates; once hidden, pin it to where the window was.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    // Frame extents can only be read from a realized, mapped window, so they are taken before the
    // hide.
    bool was_mapped = gdk && gtk_widget_get_mapped(GTK_WIDGET(r.window));
    GdkRectangle frame{};
    if (was_mapped) gdk_window_get_frame_extents(gdk, &frame);
    // A move still waiting for its resize is where the window was meant to be.
    std::optional<std::pair<int, int>> waiting = take_waiting_move(r);
    gtk_widget_hide(GTK_WIDGET(r.window));
    if (waiting) {
      gtk_window_move(r.window, waiting->first, waiting->second);
    } else if (was_mapped) {
      gtk_window_move(r.window, frame.x, frame.y);
    }
    return ok_status();
  });
}

// Asks GTK to deiconify the window; the window manager decides whether it does.
Status Window::unminimize() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    gtk_window_deiconify(r.window);
    return ok_status();
  });
}

Status Window::set_focus() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    gtk_window_set_accept_focus(r.window, TRUE);  // asked for: see show_record
    gtk_window_present(r.window);
    gtk_widget_grab_focus(GTK_WIDGET(r.view));
    return ok_status();
  });
}

Result<bool> Window::is_visible() const {
  return with_record<bool>(*this, [](WindowRecord& r) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(r.window)) != 0; });
}

Result<bool> Window::is_minimized() const {
  return with_record<bool>(*this, [](WindowRecord& r) -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    // A window not yet realized has no GDK state and counts as not minimized.
    if (!gdk) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<double> Window::scale_factor() const {
  return with_record<double>(*this, [](WindowRecord& r) -> Result<double> { return window_scale(r); });
}

Result<PhysicalPosition> Window::outer_position() const {
  return with_record<PhysicalPosition>(*this, [](WindowRecord& r) -> Result<PhysicalPosition> { return outer_position_of(r); });
}

Result<PhysicalSize> Window::inner_size() const {
  return with_record<PhysicalSize>(*this, [](WindowRecord& r) -> Result<PhysicalSize> { return inner_size_of(r); });
}

// The frame is in logical pixels and is scaled up, for example a 400 by 300 frame at scale 2 gives
// 800 by 600; before realization the inner size is returned.
Result<PhysicalSize> Window::outer_size() const {
  return with_record<PhysicalSize>(*this, [](WindowRecord& r) -> Result<PhysicalSize> {
    double scale = window_scale(r);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (!gdk) return inner_size_of(r);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0.0, std::round(frame.width * scale))),
                        static_cast<std::uint32_t>(std::max(0.0, std::round(frame.height * scale)))};
  });
}

// The monitor with the largest overlap with the window wins; none when the window overlaps no
// monitor.
Result<std::optional<Monitor>> Window::current_monitor() const {
  return with_record<std::optional<Monitor>>(*this, [](WindowRecord& r) -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(r.window));
    double scale = window_scale(r);
    PhysicalPosition pos = outer_position_of(r);
    PhysicalSize size = inner_size_of(r);
    // Logical frame of the window.
    double x0 = pos.x / scale, y0 = pos.y / scale;
    // Each side is at least one logical pixel, so a zero-sized window still matches the monitor
    // that holds its corner.
    double x1 = x0 + std::max(1.0, size.width / scale), y1 = y0 + std::max(1.0, size.height / scale);
    GdkMonitor* best = nullptr;
    double best_area = 0;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      double w = std::min(x1, double(g.x + g.width)) - std::max(x0, double(g.x));
      double h = std::min(y1, double(g.y + g.height)) - std::max(y0, double(g.y));
      if (w <= 0 || h <= 0) continue;
      // On a tie, the earlier monitor in GDK's order is kept.
      if (w * h > best_area) {
        best_area = w * h;
        best = m;
      }
    }
    if (!best) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_info(best));
  });
}

Status Window::set_position(LogicalPosition position) const {
  return with_record<Done>(*this, [position](WindowRecord& r) -> Status {
    // NaN or infinite coordinates are refused before rounding.
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) return Status::fail("invalid position");
    place_window(r, static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
    return ok_status();
  });
}

Status Window::set_size(LogicalSize size) const {
  return with_record<Done>(*this, [size](WindowRecord& r) -> Status {
    // Anything below one logical pixel, or not finite, is refused; 0.6 would otherwise round up to
    // 1.
    if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 || size.height < 1)
      return Status::fail("invalid size");
    size_window(r, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
    return ok_status();
  });
}

Status Window::set_init_script(std::string script) const {
  return with_record<Done>(*this, [script = std::move(script)](WindowRecord& r) -> Status {
    r.init_script = script;
    // Reinstalling makes the new script run in documents loaded from now on; rerun_init_script
    // runs it in the current one.
    install_user_scripts(r);
    return ok_status();
  });
}

Status Window::rerun_init_script() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    if (r.init_script.empty()) return ok_status();
    const std::string source = guarded_init_script(r.init_script);
    // Runs once in the document now showing, wrapped by guarded_init_script; an empty script does
    // nothing.
    webkit_web_view_evaluate_javascript(r.view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok_status();
  });
}

// Once a document has committed, a normal reload is used; before that, the pending or home URI is
// loaded again.
Status Window::reload() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    if (!r.has_document) {
      // The first page is still on its way: load it anew.
      const char* uri = webkit_web_view_get_uri(r.view);
      webkit_web_view_load_uri(r.view, uri && *uri ? uri : r.home_uri.c_str());
      return ok_status();
    }
    webkit_web_view_reload(r.view);
    return ok_status();
  });
}

// Empty while the view has no URI.
Result<std::string> Window::url() const {
  return with_record<std::string>(*this, [](WindowRecord& r) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(r.view);
    return std::string(uri ? uri : "");
  });
}

Status Window::emit(const std::string& event, const Json& payload) const {
  // The envelope is built on the calling thread; only the finished text and the event name move to
  // the main thread.
  std::string text = *event_envelope(event, payload);
  return with_record<Done>(*this, [event, text](WindowRecord& r) -> Status {
    deliver_event(r, event, text);
    return ok_status();
  });
}

// Goes through delete-event, so the handler may keep the window open; destroy skips that and goes
// straight to on_destroy.
Status Window::close() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    gtk_window_close(r.window);
    return ok_status();
  });
}

Status Window::destroy() const {
  return with_record<Done>(*this, [](WindowRecord& r) -> Status {
    gtk_widget_destroy(GTK_WIDGET(r.window));
    return ok_status();
  });
}

}  // namespace cv::platform
