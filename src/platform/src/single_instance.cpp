/*
 * Makes the first launch of an application own a well-known name on the D-Bus session bus and
 * turns each later launch into a message to that owner. acquire_single_instance registers a launch
 * object, then asks the bus for the name without queueing: owning it makes this process primary,
 * while losing it makes the process send its argv and working directory to the owner's object and
 * report handed_over. The owner's bus thread decodes each message in on_call and passes it to the
 * stored callback. All of this shares the heap-held g_guard, which release_single_instance later
 * reads to give the name back.
 */
#include "cv/platform/single_instance.hpp"

#include <gio/gio.h>

#include <mutex>

#include "cv/core/utf8.hpp"

namespace cv::platform {
namespace {

constexpr const char* kInterface = "com.corvane.SingleInstance";
constexpr const char* kMethod = "Launched";
constexpr const char* kIntrospection =
    "<node><interface name='com.corvane.SingleInstance'>"
    "<method name='Launched'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// State shared by the bus thread and the calling thread, always read and written under mutex;
// owned turns true only once RequestName has made this process the owner, and it gates
// release_single_instance.
struct Guard {
  std::mutex mutex;
  GDBusConnection* connection = nullptr;
  guint object_id = 0;
  std::string name;
  bool owned = false;
  std::function<void(const SecondLaunch&)> callback;
};
Guard& g_guard = *new Guard;  // used by bus callbacks until the process ends

// Runs on the GDBus worker thread for each incoming call on the launch object; any method other
// than Launched gets an UnknownMethod error.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, kMethod) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  SecondLaunch launch;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // The "&s" form borrows cwd from params without copying, so it is copied into launch before the
  // call returns.
  g_variant_get(params, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) launch.argv.emplace_back(arg);
  g_variant_iter_free(iter);
  launch.cwd = cwd ? cwd : "";
  // The reply goes out before the callback runs, so a slow or throwing callback never leaves the
  // call unanswered.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The callback is copied under the lock and run outside it, so it may itself call into this code
  // that takes the mutex without deadlocking.
  std::function<void(const SecondLaunch&)> callback;
  {
    std::lock_guard lock(g_guard.mutex);
    callback = g_guard.callback;
  }
  if (!callback) return;
  // An exception must not cross GLib's C frames, so any failure of the callback is dropped.
  try {
    callback(launch);
  } catch (...) {
  }
}

// Turns a bus name into an object path, for example "com.corvane.App" into "/com/corvane/App"; a
// '-' also becomes a separator.
std::string object_path(const std::string& name) {
  std::string path = "/";
  for (char c : name) path += (c == '.' || c == '-') ? '/' : c;
  return path;
}

// Frees the GError and returns its message, or "unknown error" for null; callers then reset their
// pointer, since GLib needs a null error slot for the next call.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

InstanceRole acquire_single_instance(const std::string& bus_name, const std::vector<std::string>& argv,
                                     std::function<void(const SecondLaunch&)> on_second_launch,
                                     std::function<void(const std::string&)> log) {
  auto say = [&](const std::string& text) {
    if (log) log(text);
  };
  GError* error = nullptr;
  // With no session bus the guard cannot work, so the process simply runs as primary.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    say("single instance: no session bus: " + take_error(error));
    return InstanceRole::primary;
  }
  std::string path = object_path(bus_name);

  // The object exists before the name, so a launch right after we own it finds it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Static because GDBus keeps this vtable's address for as long as the object stays registered.
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  guint object_id = g_dbus_connection_register_object(connection, path.c_str(), node->interfaces[0], &vtable, nullptr,
                                                      nullptr, &error);
  if (object_id == 0) {
    say("single instance: cannot register the launch object: " + take_error(error));
    error = nullptr;
  }
  {
    std::lock_guard lock(g_guard.mutex);
    g_guard.connection = connection;
    g_guard.object_id = object_id;
    g_guard.name = bus_name;
    g_guard.callback = std::move(on_second_launch);
  }

  // Flag 4 makes the bus refuse rather than queue, so any reply other than 1 or 4 (name taken, or
  // queued) means another instance is running.
  GVariant* result = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!result) {
    say("single instance: cannot request the bus name: " + take_error(error));
    return InstanceRole::primary;
  }
  guint32 reply = 0;
  g_variant_get(result, "(u)", &reply);
  g_variant_unref(result);
  if (reply == 1 /* primary owner */ || reply == 4 /* already owner */) {
    std::lock_guard lock(g_guard.mutex);
    g_guard.owned = true;
    return InstanceRole::primary;
  }

  // Another instance holds the name: hand over argv and cwd without waiting for any answer.
  if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
  {
    // Clearing the callback ensures that no launch reaches this process once it has handed over.
    std::lock_guard lock(g_guard.mutex);
    g_guard.object_id = 0;
    g_guard.callback = nullptr;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  // Bus strings must be valid UTF-8, so each argument and the working directory are converted
  // lossily before being sent.
  for (const auto& a : argv) g_variant_builder_add(&args, "s", lossy_utf8(a).c_str());
  gchar* cwd = g_get_current_dir();
  std::string cwd_text = lossy_utf8(cwd ? cwd : "");
  g_free(cwd);
  GDBusMessage* message = g_dbus_message_new_method_call(bus_name.c_str(), path.c_str(), kInterface, kMethod);
  g_dbus_message_set_body(message, g_variant_new("(ass)", &args, cwd_text.c_str()));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  if (!g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error)) {
    say("single instance: cannot reach the running instance: " + take_error(error));
    error = nullptr;
  }
  g_object_unref(message);
  // The message is flushed before returning, since a handing-over process usually exits right
  // away; handed_over is returned even when the send failed and was only logged.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  return InstanceRole::handed_over;
}

// Does nothing unless this process owns the name; owned is cleared under the lock so a second call
// returns early, and the unregister and ReleaseName happen outside the lock with their errors
// ignored.
void release_single_instance() {
  GDBusConnection* connection = nullptr;
  std::string name;
  guint object_id = 0;
  {
    std::lock_guard lock(g_guard.mutex);
    if (!g_guard.connection || !g_guard.owned) return;
    connection = g_guard.connection;
    name = g_guard.name;
    object_id = g_guard.object_id;
    g_guard.owned = false;
    g_guard.object_id = 0;
  }
  if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
  GVariant* result = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (result) g_variant_unref(result);
}

}  // namespace cv::platform
