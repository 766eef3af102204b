// The unit as the systemd manager on its bus loaded it (org.freedesktop.systemd1).
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cv/service/unit_read.hpp"

namespace cv::service {

namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr guint kConnectTimeoutMs = 5000;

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

// ExecStartEx carries the prefixes as flags; older managers only have ExecStart, with the same
// program and argv ahead of other fields.
std::vector<UnitCommand> commands_of(GVariant* service) {
  g_autoptr(GVariant) list = g_variant_lookup_value(service, "ExecStartEx", G_VARIANT_TYPE("a(sasasttttuii)"));
  const bool ex = list != nullptr;
  if (!ex) list = g_variant_lookup_value(service, "ExecStart", G_VARIANT_TYPE("a(sasbttttuii)"));
  std::vector<UnitCommand> out;
  if (!list) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  for (;;) {
    g_autoptr(GVariant) item = g_variant_iter_next_value(&it);
    if (!item) break;
    UnitCommand c;
    const gchar* program = nullptr;
    g_variant_get_child(item, 0, "&s", &program);
    c.path = program;
    g_autoptr(GVariant) argv = g_variant_get_child_value(item, 1);
    GVariantIter words;
    g_variant_iter_init(&words, argv);
    const gchar* w = nullptr;
    while (g_variant_iter_next(&words, "&s", &w)) c.argv.emplace_back(w);
    if (ex) {
      g_autoptr(GVariant) flags = g_variant_get_child_value(item, 2);
      g_variant_iter_init(&words, flags);
      while (g_variant_iter_next(&words, "&s", &w))
        if (std::string_view(w) == "no-env-expand") c.expand_env = false;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::optional<LoadedUnit> load_from_manager(Kind kind) {
  auto address = bus_address(kind);
  if (!address) return std::nullopt;
  g_autoptr(GDBusConnection) conn = connect(*address);
  if (!conn) return std::nullopt;

  LoadedUnit u;
  auto failed = [&u](const GError* e) {
    u.load_state = "error";
    u.load_error = e->message;
    return u;
  };
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) loaded = call(conn, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "LoadUnit",
                                    g_variant_new("(s)", "corvane.service"), G_VARIANT_TYPE("(o)"), &err);
  if (!loaded) {
    if (no_manager(err)) return std::nullopt;
    return failed(err);
  }
  const gchar* path = nullptr;
  g_variant_get(loaded, "(&o)", &path);
  const std::string unit_path = path;

  auto get_all = [&](const char* iface) -> GVariant* {
    g_autoptr(GVariant) r = call(conn, unit_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", iface), G_VARIANT_TYPE("(a{sv})"), &err);
    return r ? g_variant_get_child_value(r, 0) : nullptr;
  };
  g_autoptr(GVariant) unit = get_all("org.freedesktop.systemd1.Unit");
  if (!unit) return failed(err);
  u.load_state = text_of(unit, "LoadState");
  if (u.load_state != "loaded") {
    const gchar *name = nullptr, *message = nullptr;
    if (g_variant_lookup(unit, "LoadError", "(&s&s)", &name, &message) && message) u.load_error = message;
    return u;
  }
  g_autoptr(GVariant) service = get_all("org.freedesktop.systemd1.Service");
  if (!service) return failed(err);

  u.exec_start = commands_of(service);
  u.working_directory = text_of(service, "WorkingDirectory");
  g_autoptr(GVariant) env = g_variant_lookup_value(service, "Environment", G_VARIANT_TYPE("as"));
  if (env) {
    GVariantIter it;
    g_variant_iter_init(&it, env);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) u.environment.emplace_back(s);
  }
  u.log = text_of(service, "StandardOutputFileToAppend");
  return u;
}

}  // namespace cv::service
