#include "cv/platform/app.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "cv/core/shell.hpp"
#include "cv/platform/managed.hpp"
#include "cv/state/log.hpp"
#include "internal.hpp"

namespace cv::platform {
namespace {

AppState* g_app = nullptr;
std::thread::id g_main_thread;

// The queue of work posted to the main thread. Accepted work always runs: what is still queued
// when the loop ends runs right after it, so a worker waiting for an answer is never left hanging.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool ended = false;
};
// Never destroyed: workers may still post while the process is leaving.
MainQueue& g_queue = *new MainQueue;

void run_items(std::deque<std::function<void()>>& items) {
  for (auto& fn : items) {
    try {
      fn();
    } catch (...) {
      // Nothing may cross the GLib callback; posted work reports its own failures.
    }
  }
}

gboolean drain_queue(gpointer) {
  std::deque<std::function<void()>> items;
  {
    std::lock_guard lock(g_queue.mutex);
    items.swap(g_queue.items);
    g_queue.scheduled = false;
  }
  run_items(items);
  return G_SOURCE_REMOVE;
}

void finish_queue() {
  for (;;) {
    std::deque<std::function<void()>> items;
    {
      std::lock_guard lock(g_queue.mutex);
      if (g_queue.items.empty()) {
        g_queue.ended = true;
        return;
      }
      items.swap(g_queue.items);
    }
    run_items(items);
  }
}

// Serves one request of the own origin through the application's asset server.
void serve_request(WebKitURISchemeRequest* request, gpointer) {
  AssetResponse response;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string url = uri ? uri : "";
  if (!g_app || !g_app->asset_server || !is_own_origin(url)) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
  } else {
    try {
      response = g_app->asset_server(url);
    } catch (const std::exception& e) {
      response = AssetResponse{500, "text/plain", {}, e.what()};
    } catch (...) {
      response = AssetResponse{500, "text/plain", {}, "asset server failed"};
    }
  }
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Automation: a session asking for a browsing context gets the main window's view.
GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  WindowRecord* main = find_record_by_label("main");
  if (!main && g_app && !g_app->windows.empty()) main = g_app->windows.front().get();
  return main ? GTK_WIDGET(main->view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_app->options.app_name.empty() ? "corvane" : g_app->options.app_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// The web views' storage holds what the pages keep (a cloud sign-in token among it): its folders
// are the user's alone. WebKit's own files inside stay as it writes them, behind these folders.
void make_private_folder(const std::string& dir) {
  if (dir.empty()) return;
  g_mkdir_with_parents(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), 0700);
}

// A window that loses focus fades its frame's shadow for 200 ms, and every step of that fade
// repaints the whole window, web view included: a dozen full repaints (and, where the web view
// hands its frames over in shared memory, a dozen full-window image uploads whose buffers the X
// connection keeps) for each focus change, for a shadow the window manager's own frame hides.
void keep_window_frames_still() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "decoration { transition: none; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void deliver_run_event(RunEvent ev) {
  if (!g_app || !g_app->run_event_handler) return;
  try {
    g_app->run_event_handler(ev);
  } catch (...) {
  }
}

}  // namespace

AppState* app_state() { return g_app; }

bool is_main_thread() { return g_app != nullptr && std::this_thread::get_id() == g_main_thread; }

std::string loop_ended_text() { return "event loop has ended"; }

bool post_main_impl(std::function<void()> fn) {
  std::lock_guard lock(g_queue.mutex);
  if (g_queue.ended) return false;
  g_queue.items.push_back(std::move(fn));
  if (!g_queue.scheduled) {
    g_queue.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
  return true;
}

bool post_main(std::function<void()> fn) { return post_main_impl(std::move(fn)); }

std::string page_url(std::string_view page) {
  if (page.empty() || page == "index.html") return std::string(kOrigin);
  if (page.front() == '/') page.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(page);
}

bool is_own_origin(std::string_view url) {
  std::string_view origin = kOrigin;
  if (url.substr(0, origin.size()) != origin) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

Status init(const AppOptions& options) {
  if (g_app) return Status::fail("the application is already initialised");
  // Skia paints on a worker thread with a GL context of its own by default: a second context and
  // texture cache that our two small pages never need (about 40 MiB idle on a software GL driver).
  // Painting on the web process's main thread keeps the same GPU rendering and compositing. The web
  // process reads this from the environment it inherits, so it must be set before it starts; a value
  // the user set is kept.
  g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return Status::fail("cannot open the display");
  g_main_thread = std::this_thread::get_id();
  keep_window_frames_still();
  auto* app = new AppState();
  app->options = options;

  std::string data = options.data_dir.string();
  std::string cache = options.cache_dir.empty() ? (options.data_dir / "cache").string() : options.cache_dir.string();
  make_private_folder(data);
  make_private_folder(cache);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  app->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(app->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->context);
  std::string scheme(kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(app->context, scheme.c_str(), serve_request, nullptr, nullptr);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(app->context, TRUE);
    g_signal_connect(app->context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  g_app = app;
  follow_page_guard(*app);
  follow_colour_scheme();

  cv::shell::Hooks hooks;
  hooks.post_main = [](std::function<void()> fn) { return post_main_impl(std::move(fn)); };
  hooks.emit_all = [](std::string_view event, const Json& payload) { emit_all(event, payload); };
  hooks.emit_to = [](std::string_view label, std::string_view event, const Json& payload) {
    return emit_to(label, event, payload);
  };
  cv::shell::install(std::move(hooks));
  return ok_status();
}

Status set_default_window_icon(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (!is_main_thread()) return Status::fail("application not initialised");
  if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4)
    return Status::fail("window icon: the pixel data does not match " + std::to_string(width) + " x " +
                        std::to_string(height));
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                              static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  if (!icon) return Status::fail("window icon: cannot build the image");
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  return ok_status();
}

void set_grant_check(GrantCheck check) {
  if (g_app) g_app->grant_check = std::move(check);
}

void set_dispatcher(const Dispatcher* dispatcher) {
  if (g_app) g_app->dispatcher = dispatcher;
}

void set_global_scripts(std::vector<std::string> scripts) {
  if (g_app) g_app->page_scripts = std::move(scripts);
}

void set_asset_server(AssetServer server) {
  if (g_app) g_app->asset_server = std::move(server);
}

void set_log(std::function<void(const std::string&)> log) {
  if (g_app) g_app->log = std::move(log);
}

void log_text(const std::string& line) {
  if (g_app && g_app->log) {
    try {
      g_app->log(line);
    } catch (...) {
    }
    return;
  }
  cv::log_line(line);
}

void set_visibility_listener(VisibilityListener listener) {
  if (g_app) g_app->visibility_listener = std::move(listener);
}

void set_run_event_handler(std::function<void(RunEvent)> handler) {
  if (g_app) g_app->run_event_handler = std::move(handler);
}

Result<int> run(std::function<Status()> setup) {
  if (!g_app || !is_main_thread()) return Result<int>::fail("application not initialised");
  Status status = ok_status();
  try {
    status = setup ? setup() : ok_status();
  } catch (const std::exception& e) {
    status = Status::fail(e.what());
  }
  if (!status) return Result<int>::fail(status.error());
  gtk_main();
  finish_queue();
  return g_app->exit_code;
}

void exit_app(int code) {
  post_main_impl([code] {
    if (!g_app || g_app->exiting) return;
    g_app->exiting = true;
    g_app->exit_code = code;
    deliver_run_event(RunEvent::exit_requested);
    deliver_run_event(RunEvent::exit);
    gtk_main_quit();
  });
}

void emit_all(std::string_view event, const Json& payload) {
  auto text = std::make_shared<std::string>(*event_envelope(event, payload));
  auto name = std::make_shared<std::string>(event);
  auto send = [text, name] {
    if (!g_app) return;
    for (auto& record : g_app->windows) deliver_event(*record, *name, *text);
  };
  if (is_main_thread()) send(); else post_main_impl(send);
}

bool emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::string text = *event_envelope(event, payload);
  std::string name(event), target(label);
  auto sent = on_main<bool>([&]() -> Result<bool> {
    bool any = false;
    for (auto& record : g_app->windows) {
      if (record->label != target) continue;
      any = true;
      deliver_event(*record, name, text);
    }
    return any;
  });
  return sent.ok() && sent.value();
}

std::optional<std::filesystem::path> resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

Status open_external(const std::string& url) {
  return on_main<Done>([url]() -> Status {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open the link";
      g_clear_error(&error);
      return Status::fail(text);
    }
    return ok_status();
  });
}

StateRegistry& states() {
  static StateRegistry& registry = *new StateRegistry;  // outlives every worker
  return registry;
}

}  // namespace cv::platform
