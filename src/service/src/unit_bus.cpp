// The unit as the systemd manager on its bus loaded it (org.freedesktop.systemd1).
#include <gio/gio.h>
#include <sys/stat.h>

#include "cv/service/unit_read.hpp"
#include "cv/state/log.hpp"
#include "env.hpp"

namespace cv::service {

namespace {

// One deadline for the whole reading: connecting and every call share it, so a
// bus that accepts and never answers holds no caller (the main thread among
// them) longer than this.
constexpr gint64 kDeadlineUs = 2'000'000;

// Turns the microseconds left before the deadline into a call timeout in milliseconds, never below
// 1. For example, 1 500 000 µs left gives 1500, while 400 µs left or a deadline already passed
// gives 1, so a late call still fails fast.
int remaining_ms(gint64 deadline) {
  gint64 left = (deadline - g_get_monotonic_time()) / 1000;
  return left < 1 ? 1 : static_cast<int>(left);
}

// Separates a silent manager from one that answered with an error: only past the deadline does a
// failure count as no answer.
bool late(gint64 deadline) { return g_get_monotonic_time() >= deadline; }

// The bus a unit of this kind lives on; none when there is none to ask. The
// session bus is never started on our behalf.
std::optional<std::string> bus_address(Kind kind) {
  // A kind other than SystemdSystem reads the session variable. A set, non-empty value is returned
  // as it is, without checking that the socket exists.
  auto env = detail::env_var(kind == Kind::SystemdSystem ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
  if (env && !env->empty()) return env;
  std::string socket;
  if (kind == Kind::SystemdSystem) {
    socket = "/run/dbus/system_bus_socket";
  } else {
    std::string run = detail::absolute_env_or("XDG_RUNTIME_DIR", "");
    if (run.empty()) return std::nullopt;
    socket = run + "/bus";
  }
  // Only an existing socket file counts; a missing path or any other file type means there is no
  // bus to ask.
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // The path is escaped because the D-Bus address syntax reserves some characters, and the escaped
  // copy is freed once it has been copied into the result.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string out = std::string("unix:path=") + escaped;
  g_free(escaped);
  return out;
}

// Connects with a deadline: a bus that never answers must not hold start-up.
GDBusConnection* connect(const std::string& address, gint64 deadline) {
  // A private context pushed as thread default makes the connect callback and the timer dispatch
  // only in the loop below, never in a loop the caller may be running; it is popped before
  // returning.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  struct State {
    GDBusConnection* conn = nullptr;
    bool done = false;
  } st;
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      // GDBus's own Hello for a message bus waits its default 25 s whatever the cancellable says:
      // the caller says Hello itself, under the deadline.
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
      nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        // The error is dropped: a null connection alone tells the caller that connecting failed,
        // whether by refusal or by the timer's cancel.
        s->conn = g_dbus_connection_new_for_address_finish(res, nullptr);
        s->done = true;
      },
      &st);
  // At the deadline the timer cancels the connect, which then completes with an error, so the loop
  // below always ends with done set.
  GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(deadline)));
  g_source_set_callback(
      timer, [](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, ctx);
  while (!st.done) g_main_context_iteration(ctx, TRUE);
  // The timer is destroyed before the cancellable is released, so it cannot fire on a freed object
  // once the connect finished first.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return st.conn;
}

// Every manager call carries NO_AUTO_START, so a manager not on the bus is reported as an error
// rather than activated, and its timeout is whatever is left of the shared deadline.
GVariant* call(GDBusConnection* c, gint64 deadline, const char* path, const char* iface, const char* method,
               GVariant* args, const GVariantType* reply, GError** err) {
  return g_dbus_connection_call_sync(c, "org.freedesktop.systemd1", path, iface, method, args, reply,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(deadline), nullptr, err);
}

// These three errors all mean that no reply came in time, and they are treated like a passed
// deadline.
bool timed_out(const GError* e) {
  return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

void log_silent() {
  cv::log_line("the systemd manager gave no answer within 2 s; reading the unit file instead");
}

// A null dictionary, a missing key or a value that is not a list of strings all give an empty
// vector.
std::vector<std::string> texts_of(GVariant* props, const char* key) {
  std::vector<std::string> out;
  g_autoptr(GVariant) list = props ? g_variant_lookup_value(props, key, G_VARIANT_TYPE("as")) : nullptr;
  if (!list) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// These errors mean that no manager is on the bus or the connection is gone; the caller then
// returns none, just as when there is no bus.
bool no_manager(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

// Gives "" for a missing key or a value of another type, so callers cannot tell a missing value
// from an empty one.
std::string text_of(GVariant* props, const char* key) {
  const gchar* s = nullptr;
  if (props && g_variant_lookup(props, key, "&s", &s) && s) return s;
  return "";
}

// ExecStartEx carries the prefixes as flags; older managers only have ExecStart, with the same
// program and argv ahead of other fields.
std::vector<UnitCommand> commands_of(GVariant* service) {
  // The Ex tuple holds a list of flags at index 2, while the older one holds a boolean there,
  // which is not read; only the Ex form fills expand_env and other_credentials.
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
      while (g_variant_iter_next(&words, "&s", &w)) {
        const std::string_view flag = w;
        // Each flag is tested on its own: "no-env-expand" turns expansion off, and any of the
        // three credential flags sets other_credentials.
        if (flag == "no-env-expand") c.expand_env = false;
        if (flag == "privileged" || flag == "no-setuid" || flag == "ambient") c.other_credentials = true;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Whether a setting is in force as the bus gives it: a true boolean, a text
// other than "" and "no", a list that is not empty.
bool in_force(GVariant* props, std::string_view key) {
  // A null type accepts the value whatever its type, so the checks below decide how it is read.
  g_autoptr(GVariant) v = g_variant_lookup_value(props, std::string(key).c_str(), nullptr);
  if (!v) return false;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    const std::string_view s = g_variant_get_string(v, nullptr);
    return !s.empty() && s != "no";
  }
  // An array with two entries is in force, an empty one is not, and a scalar of any other type,
  // such as an integer, never is.
  return g_variant_is_container(v) && g_variant_n_children(v) > 0;
}

}  // namespace

// Returns none when no manager can be asked or none answers in time, and a unit with load_state
// "error" when the manager refused; connecting, Hello and every call share one deadline.
std::optional<LoadedUnit> load_from_manager(Kind kind) {
  auto address = bus_address(kind);
  if (!address) return std::nullopt;
  const gint64 deadline = g_get_monotonic_time() + kDeadlineUs;
  g_autoptr(GDBusConnection) conn = connect(*address, deadline);
  if (!conn) {
    // A failed connect is logged as silence only when the deadline has passed; an early refusal
    // returns none without a message.
    if (late(deadline)) log_silent();
    return std::nullopt;
  }
  {
    g_autoptr(GError) hello_err = nullptr;
    // The unique name in the reply is not used; only whether a reply came in time matters.
    g_autoptr(GVariant) hello = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), nullptr, &hello_err);
    if (!hello) {
      if (timed_out(hello_err) || late(deadline)) log_silent();
      return std::nullopt;
    }
  }

  LoadedUnit u;
  g_autoptr(GError) err = nullptr;
  // Past the deadline the manager counts as not answering; another error is the manager's answer.
  auto gave_up = [&]() -> std::optional<LoadedUnit> {
    if (timed_out(err) || late(deadline)) {
      log_silent();
      return std::nullopt;
    }
    u.load_state = "error";
    u.load_error = err->message;
    return u;
  };
  // LoadUnit gives the unit's object path.
  g_autoptr(GVariant) loaded = call(conn, deadline, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                    "LoadUnit", g_variant_new("(s)", "corvane.service"), G_VARIANT_TYPE("(o)"), &err);
  if (!loaded) {
    if (no_manager(err)) return std::nullopt;
    return gave_up();
  }
  const gchar* path = nullptr;
  g_variant_get(loaded, "(&o)", &path);
  const std::string unit_path = path;

  // Unwraps the a{sv} dictionary from its one-element tuple and returns a new reference owned by
  // the caller, or null with err set.
  auto get_all = [&](const char* object, const char* iface) -> GVariant* {
    g_autoptr(GVariant) r = call(conn, deadline, object, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", iface), G_VARIANT_TYPE("(a{sv})"), &err);
    return r ? g_variant_get_child_value(r, 0) : nullptr;
  };
  g_autoptr(GVariant) unit = get_all(unit_path.c_str(), "org.freedesktop.systemd1.Unit");
  if (!unit) return gave_up();
  u.load_state = text_of(unit, "LoadState");
  // A unit that is not loaded, for example not-found or masked, keeps only the message of
  // LoadError, and its Service properties are not read.
  if (u.load_state != "loaded") {
    const gchar *name = nullptr, *message = nullptr;
    if (g_variant_lookup(unit, "LoadError", "(&s&s)", &name, &message) && message) u.load_error = message;
    return u;
  }
  g_autoptr(GVariant) service = get_all(unit_path.c_str(), "org.freedesktop.systemd1.Service");
  if (!service) return gave_up();
  // The manager's own Environment is read as well, kept apart from the unit's.
  g_autoptr(GVariant) manager = get_all("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager");
  if (!manager) return gave_up();

  u.exec_start = commands_of(service);
  u.working_directory = text_of(service, "WorkingDirectory");
  u.environment = texts_of(service, "Environment");
  u.manager_environment = texts_of(manager, "Environment");
  u.unset_environment = texts_of(service, "UnsetEnvironment");
  u.pass_environment = texts_of(service, "PassEnvironment");
  // This order is the index order of u.directories and must match kDirectories in the file reader.
  const char* const directories[] = {"RuntimeDirectory", "StateDirectory", "CacheDirectory", "LogsDirectory",
                                     "ConfigurationDirectory"};
  for (int t = 0; t < 5; ++t) u.directories[t] = texts_of(service, directories[t]);
  // Each EnvironmentFiles entry pairs a path with whether that file may be missing.
  if (g_autoptr(GVariant) files = g_variant_lookup_value(service, "EnvironmentFiles", G_VARIANT_TYPE("a(sb)"))) {
    GVariantIter it;
    g_variant_iter_init(&it, files);
    const gchar* file = nullptr;
    gboolean missing_ok = FALSE;
    while (g_variant_iter_next(&it, "(&sb)", &file, &missing_ok)) u.environment_files.emplace_back(file, missing_ok);
  }
  u.control_group = text_of(service, "ControlGroup");
  // Each setting of kOwnViewSettings is tested with in_force against the service's properties.
  for (auto name : kOwnViewSettings)
    if (in_force(service, name)) u.own_view.emplace_back(name);
  // Only the kind of output ("append", "file", ...): systemd 252 does not give the file's name here.
  u.log = text_of(service, "StandardOutput");
  return u;
}

}  // namespace cv::service
