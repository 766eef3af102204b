/*
 * Sends a desktop notification through the session bus's org.freedesktop.Notifications service
 * without waiting for the answer. send_notification takes a bus reference, then calls call_notify
 * at once on the main thread, or before init when there is no app state. Otherwise it posts the
 * call to the main loop. The reference is released after the call, or at once when posting fails.
 * drop_result finishes each call and discards its reply.
 */
#include "cv/platform/notify.hpp"

#include <gio/gio.h>

#include <mutex>

#include "cv/core/utf8.hpp"
#include "internal.hpp"

namespace cv::platform {
namespace {

// Finishing frees the reply through g_autoptr; the null GError means a failure leaves no trace.
void drop_result(GObject* source, GAsyncResult* result, gpointer) {
  // A failed send is neither reported nor logged.
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
}

void call_notify(GDBusConnection* bus, const std::string& app_name, const std::string& title, const std::string& body) {
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Arguments in order: app name, replaces-id 0 for a new notification, no icon, summary, body, no
  // actions, no hints, and expiry -1 for the server's default. GVariant strings must be valid
  // UTF-8, so each text goes through lossy_utf8.
  GVariant* params = g_variant_new("(susssasa{sv}i)", lossy_utf8(app_name).c_str(), 0u, "", lossy_utf8(title).c_str(),
                                   lossy_utf8(body).c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, drop_result, nullptr);
}

}  // namespace

bool send_notification(const std::string& app_name, const std::string& title, const std::string& body) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // the shared connection
  if (!bus) return false;
  // The answer is collected on the main loop, so the call is made there.
  if (is_main_thread() || app_state() == nullptr) {
    call_notify(bus, app_name, title, body);
    g_object_unref(bus);
    return true;
  }
  // The return tells only whether the call was posted, not whether a notification appeared. Once
  // posted, the lambda owns the bus reference.
  bool posted = post_main_impl([bus, app_name, title, body] {
    call_notify(bus, app_name, title, body);
    g_object_unref(bus);
  });
  if (!posted) g_object_unref(bus);
  return posted;
}

}  // namespace cv::platform
