// Time stamps for the application benchmarks, preloaded (LD_PRELOAD) into the
// program being measured: the shell or the bare probe, so both are timed by
// the very same code. Each event is one line "<pid> <CLOCK_MONOTONIC seconds>
// <event> <detail>" appended to the file named by CV_BENCH_TRACE.
//
// Events:
//   loaded <exe>         the preloaded constructor ran: every library is mapped
//   gtk-init / gtk-ready GTK's initialisation starts and ends (display open)
//   load <uri>           a web view starts loading its page
//   finished <uri>       that load finished
//   painted <uri>        the first animation frame after the load ran in the page
//   bus-get / bus-got    the process opens its session-bus connection
//   bus-send <member>    a message goes out on the session bus (a second launch
//                        handing over)
//   bus-answer           a method call on one of our bus objects is answered
//                        (the running instance has received the hand-over)
//   show <title>         a top-level window is asked to show
//   mapped <title>       the window manager has mapped it
//
// Built twice: in full, and with CV_BENCH_TRACE_BUS_ONLY for a second launch,
// which only touches the bus and must not get GTK and WebKit loaded by us.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <time.h>
#include <unistd.h>
#ifndef CV_BENCH_TRACE_BUS_ONLY
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_fd = -1;

void trace(const char* event, const char* detail) {
  if (g_fd < 0) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%d %lld.%09ld %s %s\n", static_cast<int>(getpid()),
                        static_cast<long long>(ts.tv_sec), ts.tv_nsec, event, detail ? detail : "");
  if (n <= 0) return;
  if (n >= static_cast<int>(sizeof line)) {
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  // O_APPEND and one write per line: lines of several processes never mix.
  (void)!write(g_fd, line, static_cast<size_t>(n));
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start() {
  if (const char* path = std::getenv("CV_BENCH_TRACE")) g_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // Only the measured program itself: WebKit's helper processes and any
  // server child start without us.
  unsetenv("LD_PRELOAD");
  unsetenv("CV_BENCH_TRACE");
  char exe[512] = {};
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  trace("loaded", len > 0 ? exe : "?");
}

#ifndef CV_BENCH_TRACE_BUS_ONLY
struct Pending {
  WebKitWebView* view;
  char* uri;
};

void on_frame(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    trace("painted", p->uri);
    g_object_unref(value);
  } else {
    trace("paint-error", error ? error->message : "?");
    g_clear_error(&error);
  }
  g_object_unref(p->view);
  g_free(p->uri);
  delete p;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_object_get_data(G_OBJECT(view), "cv-bench-painted")) return;
  g_object_set_data(G_OBJECT(view), "cv-bench-painted", GINT_TO_POINTER(1));
  const char* uri = webkit_web_view_get_uri(view);
  trace("finished", uri);
  auto* p = new Pending{WEBKIT_WEB_VIEW(g_object_ref(view)), g_strdup(uri ? uri : "")};
  // Its own script world, so nothing of the page (its policy, its globals) is touched.
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(r)); return 1;", -1, nullptr, "cv_bench", nullptr, nullptr,
      on_frame, p);
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  trace("mapped", gtk_window_get_title(GTK_WINDOW(widget)));
  return FALSE;
}

#endif

}  // namespace

extern "C" {

#ifndef CV_BENCH_TRACE_BUS_ONLY

void gtk_init(int* argc, char*** argv) {
  static auto real = next<void (*)(int*, char***)>("gtk_init");
  trace("gtk-init", "");
  real(argc, argv);
  trace("gtk-ready", "");
}

gboolean gtk_init_check(int* argc, char*** argv) {
  static auto real = next<gboolean (*)(int*, char***)>("gtk_init_check");
  trace("gtk-init", "");
  gboolean ok = real(argc, argv);
  trace("gtk-ready", "");
  return ok;
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static auto real = next<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
  if (!g_object_get_data(G_OBJECT(view), "cv-bench-watched")) {
    g_object_set_data(G_OBJECT(view), "cv-bench-watched", GINT_TO_POINTER(1));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  trace("load", uri);
  real(view, uri);
}

void gtk_widget_show(GtkWidget* widget) {
  static auto real = next<void (*)(GtkWidget*)>("gtk_widget_show");
  if (GTK_IS_WINDOW(widget)) {
    if (!g_object_get_data(G_OBJECT(widget), "cv-bench-watched")) {
      g_object_set_data(G_OBJECT(widget), "cv-bench-watched", GINT_TO_POINTER(1));
      g_signal_connect(widget, "map-event", G_CALLBACK(on_map), nullptr);
    }
    trace("show", gtk_window_get_title(GTK_WINDOW(widget)));
  }
  real(widget);
}

#endif

GDBusConnection* g_bus_get_sync(GBusType type, GCancellable* cancellable, GError** error) {
  static auto real = next<GDBusConnection* (*)(GBusType, GCancellable*, GError**)>("g_bus_get_sync");
  trace("bus-get", type == G_BUS_TYPE_SESSION ? "session" : "other");
  GDBusConnection* c = real(type, cancellable, error);
  trace("bus-got", "");
  return c;
}

gboolean g_dbus_connection_send_message(GDBusConnection* connection, GDBusMessage* message,
                                        GDBusSendMessageFlags flags, volatile guint32* serial, GError** error) {
  static auto real = next<gboolean (*)(GDBusConnection*, GDBusMessage*, GDBusSendMessageFlags, volatile guint32*,
                                       GError**)>("g_dbus_connection_send_message");
  if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    trace("bus-send", g_dbus_message_get_member(message));
  return real(connection, message, flags, serial, error);
}

void g_dbus_method_invocation_return_value(GDBusMethodInvocation* invocation, GVariant* parameters) {
  static auto real = next<void (*)(GDBusMethodInvocation*, GVariant*)>("g_dbus_method_invocation_return_value");
  trace("bus-answer", g_dbus_method_invocation_get_method_name(invocation));
  real(invocation, parameters);
}

}  // extern "C"
