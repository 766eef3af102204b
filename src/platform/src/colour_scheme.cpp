// The desktop's colour scheme. The settings portal tells whether the user prefers dark or light;
// we hand that to GTK's prefer-dark setting, which the web views turn into the pages'
// `prefers-color-scheme` and update live. Without a portal (or with "no preference") the look
// stays what GTK had before we touched it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal.hpp"

namespace cv::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// Main thread only: every callback below runs in the main context.
struct ColourWatch {
  GDBusConnection* bus = nullptr;
  std::string owner;        // unique name of the portal now answering, empty when none
  std::uint64_t changes = 0;  // bumped by every change, so a late read never undoes a newer one
  bool initial_dark = false;  // GTK's own setting before the portal had a say
};
ColourWatch* g_watch = nullptr;

// The portal's value: 0 no preference, 1 dark, 2 light. "Read" wraps it in one variant more than
// "ReadOne"; take whichever nesting arrives.
std::optional<std::uint32_t> scheme_of(GVariant* value) {
  g_autoptr(GVariant) v = g_variant_ref(value);
  for (int depth = 0; depth < 3 && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v);
}

void apply(std::optional<std::uint32_t> scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || !g_watch) return;
  bool dark = g_watch->initial_dark;
  if (scheme == 1u) dark = true;
  if (scheme == 2u) dark = false;
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if ((now != FALSE) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

struct ReadCall {
  std::string owner;
  std::uint64_t changes = 0;
};

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply || !g_watch || g_watch->owner != call->owner || g_watch->changes != call->changes) return;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  apply(scheme_of(value));
}

void on_setting_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer) {
  if (!g_watch || !sender || g_watch->owner != sender) return;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(params, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kAppearance) != 0 || g_strcmp0(key, kColorScheme) != 0) return;
  auto scheme = scheme_of(value);
  if (!scheme) return;  // a value we cannot read changes nothing
  ++g_watch->changes;
  apply(scheme);
}

void on_portal_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
  g_watch->owner = owner;
  // "Read" rather than "ReadOne": every portal version has it.
  g_dbus_connection_call(bus, owner, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kAppearance, kColorScheme),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read,
                         new ReadCall{owner, g_watch->changes});
}

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer) {
  if (!g_watch) return;
  g_watch->owner.clear();
  ++g_watch->changes;
  apply(std::nullopt);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;  // no session bus: today's look
  g_watch->bus = bus;
  g_dbus_connection_signal_subscribe(bus, nullptr, kSettings, "SettingChanged", kPortalPath, kAppearance,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
  g_bus_watch_name_on_connection(bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START, on_portal_appeared,
                                 on_portal_vanished, nullptr, nullptr);
}

}  // namespace

void follow_colour_scheme() {
  if (g_watch) return;
  g_watch = new ColourWatch;  // lives as long as the process
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    g_watch->initial_dark = dark != FALSE;
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace cv::platform
