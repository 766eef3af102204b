// The unit as the systemd manager on its bus loaded it (org.freedesktop.systemd1).
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cv/service/unit_read.hpp"

namespace cv::service {

namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr guint kConnectTimeoutMs = 5000;

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};
void unref_object(GDBusConnection* c) { g_object_unref(c); }
void unref_variant(GVariant* v) { g_variant_unref(v); }
void free_error(GError* e) { g_error_free(e); }

// The bus a unit of this kind lives on; none when there is none to ask. The
// session bus is never started on our behalf.
std::optional<std::string> bus_address(Kind kind) {
  const char* env = std::getenv(kind == Kind::SystemdSystem ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
  if (env && *env) return std::string(env);
  std::string socket;
  if (kind == Kind::SystemdSystem) {
    socket = "/run/dbus/system_bus_socket";
  } else {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || *run != '/') return std::nullopt;
    socket = std::string(run) + "/bus";
  }
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string out = std::string("unix:path=") + escaped;
  g_free(escaped);
  return out;
}

// Connects with a deadline: a bus that never answers must not hold start-up.
GDBusConnection* connect(const std::string& address) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  struct State {
    GDBusConnection* conn = nullptr;
    bool done = false;
  } st;
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->conn = g_dbus_connection_new_for_address_finish(res, nullptr);
        s->done = true;
      },
      &st);
  GSource* timer = g_timeout_source_new(kConnectTimeoutMs);
  g_source_set_callback(
      timer, [](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, ctx);
  while (!st.done) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return st.conn;
}

GVariant* call(GDBusConnection* c, const char* path, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply, GError** err) {
  return g_dbus_connection_call_sync(c, "org.freedesktop.systemd1", path, iface, method, args, reply,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, err);
}

bool no_manager(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

std::string text_of(GVariant* props, const char* key) {
  const gchar* s = nullptr;
  if (props && g_variant_lookup(props, key, "&s", &s) && s) return s;
  return "";
}

}  // namespace

std::optional<LoadedUnit> load_from_manager(Kind kind) {
  auto address = bus_address(kind);
  if (!address) return std::nullopt;
  Owned<GDBusConnection, unref_object> conn{connect(*address)};
  if (!conn.p) return std::nullopt;

  LoadedUnit u;
  auto failed = [&u](const GError* e) {
    u.load_state = "error";
    u.load_error = e->message;
    return u;
  };
  Owned<GError, free_error> err;
  Owned<GVariant, unref_variant> loaded{call(conn.p, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                             "LoadUnit", g_variant_new("(s)", "corvane.service"),
                                             G_VARIANT_TYPE("(o)"), &err.p)};
  if (!loaded.p) {
    if (no_manager(err.p)) return std::nullopt;
    return failed(err.p);
  }
  const gchar* path = nullptr;
  g_variant_get(loaded.p, "(&o)", &path);
  const std::string unit_path = path;

  auto get_all = [&](const char* iface) -> GVariant* {
    Owned<GVariant, unref_variant> r{call(conn.p, unit_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                          g_variant_new("(s)", iface), G_VARIANT_TYPE("(a{sv})"), &err.p)};
    if (!r.p) return nullptr;
    return g_variant_get_child_value(r.p, 0);
  };
  Owned<GVariant, unref_variant> unit{get_all("org.freedesktop.systemd1.Unit")};
  if (!unit.p) return failed(err.p);
  u.load_state = text_of(unit.p, "LoadState");
  if (u.load_state != "loaded") {
    const gchar *name = nullptr, *message = nullptr;
    if (g_variant_lookup(unit.p, "LoadError", "(&s&s)", &name, &message) && message) u.load_error = message;
    return u;
  }
  Owned<GVariant, unref_variant> service{get_all("org.freedesktop.systemd1.Service")};
  if (!service.p) return failed(err.p);

  // ExecStartEx carries the prefixes as flags; older managers only have ExecStart.
  if (Owned<GVariant, unref_variant> ex{g_variant_lookup_value(service.p, "ExecStartEx", G_VARIANT_TYPE("a(sasasttttuii)"))};
      ex.p) {
    GVariantIter it;
    g_variant_iter_init(&it, ex.p);
    const gchar* program = nullptr;
    GVariantIter *argv = nullptr, *flags = nullptr;
    while (g_variant_iter_next(&it, "(&sasas@t@t@t@t@u@i@i)", &program, &argv, &flags, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr)) {
      UnitCommand c;
      c.path = program;
      const gchar* s = nullptr;
      while (g_variant_iter_next(argv, "&s", &s)) c.argv.emplace_back(s);
      while (g_variant_iter_next(flags, "&s", &s))
        if (std::string_view(s) == "no-env-expand") c.expand_env = false;
      g_variant_iter_free(argv);
      g_variant_iter_free(flags);
      u.exec_start.push_back(std::move(c));
    }
  } else if (Owned<GVariant, unref_variant> old{
                 g_variant_lookup_value(service.p, "ExecStart", G_VARIANT_TYPE("a(sasbttttuii)"))};
             old.p) {
    GVariantIter it;
    g_variant_iter_init(&it, old.p);
    const gchar* program = nullptr;
    GVariantIter* argv = nullptr;
    while (g_variant_iter_next(&it, "(&sas@b@t@t@t@t@u@i@i)", &program, &argv, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr)) {
      UnitCommand c;
      c.path = program;
      const gchar* s = nullptr;
      while (g_variant_iter_next(argv, "&s", &s)) c.argv.emplace_back(s);
      g_variant_iter_free(argv);
      u.exec_start.push_back(std::move(c));
    }
  }
  u.working_directory = text_of(service.p, "WorkingDirectory");
  if (Owned<GVariant, unref_variant> env{g_variant_lookup_value(service.p, "Environment", G_VARIANT_TYPE("as"))};
      env.p) {
    GVariantIter it;
    g_variant_iter_init(&it, env.p);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) u.environment.emplace_back(s);
  }
  u.log = text_of(service.p, "StandardOutputFileToAppend");
  return u;
}

}  // namespace cv::service
