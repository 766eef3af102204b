// Watching the server the pages were handed. A systemd unit that serves
// (the user's or the system's) says on the bus when it stops: from outside, or
// a crash before its own restart. For a unit and a child alike, the listener
// the pages were handed is looked for besides. Its port is free from then on,
// so the pages lose their keys at once, and a server is brought back as at
// start-up; the pages get keys again only from that, once its listener passed
// the owner check.
//
// Everything on the bus is asynchronous on the main loop: nothing here waits
// for the manager, which may never answer.
#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "cv/app/page_access.hpp"
#include "cv/app/unit_state.hpp"
#include "cv/platform/app.hpp"
#include "cv/service/listeners.hpp"
#include "cv/service/reset.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "internal.hpp"

namespace cv::app {
namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";

// Main thread only.
std::shared_ptr<cv::service::ServerProcess> g_server;
std::string g_http;  // the address the pages were last given
bool g_unit = false;  // a unit serves: its stop brings a server back here
// From a stop until the server brought back was handed over: later words of
// the same stop (deactivating, inactive, a restart by systemd) change nothing.
std::atomic<bool> g_bringing_back{false};

// Worker: start-up's ensure, one at a time with resets and workspace changes.
void bring_back() {
  struct Done {
    ~Done() { g_bringing_back = false; }
  } done;
  cv::service::LocalNode node;
  {
    auto serial = g_server->exclusive();
    node = cv::service::ensure(cv::workspace_dir(cv::read_prefs()));
    // No unit could serve: ensure started a child, watched as any other.
    g_server->replace(std::move(node.child));
  }
  if (node.error) cv::log_line("server after the unit stopped: " + *node.error);
  const cv::service::ResetResult access = cv::service::access_of(node);
  cv::log_line("server back after the unit stopped: " + access.http +
               (access.admin_key.empty() ? " — the pages hold no key" : " — reloading the pages"));
  (void)cv::platform::post_main([access] {
    try {
      g_http = access.http;
      hand_to_pages(access, PageReload::both);
    } catch (...) {
    }
  });
}

// `why` names what was seen: the unit's new state, or its listener gone.
void on_unit_stopped(const std::string& why) {
  if (g_bringing_back) return;
  // A reset or a workspace change stops and starts the unit itself, and hands the pages its result.
  if (!g_server->try_exclusive().owns_lock()) return;
  cv::log_line("server unit corvane.service " + why + " — the pages hold no key until a new server answers");
  hand_to_pages({g_http, "", ""}, PageReload::both);
  if (!may_start_again(Restarted::service_unit)) return;
  g_bringing_back = true;
  cv::log_line("starting the server again");
  try {
    std::thread([] {
      try {
        bring_back();
      } catch (const std::exception& e) {
        cv::log_line(std::string("server restart after the unit stopped failed: ") + e.what());
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    g_bringing_back = false;
  }
}

void on_properties_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer) {
  try {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* iface = nullptr;
    g_autoptr(GVariant) changed = nullptr;
    g_variant_get(params, "(&s@a{sv}as)", &iface, &changed, nullptr);
    if (std::string_view(iface) != "org.freedesktop.systemd1.Unit" || !unit_stopped(changed)) return;
    const gchar* state = nullptr;
    g_variant_lookup(changed, "ActiveState", "&s", &state);
    on_unit_stopped("is " + std::string(state ? state : ""));
  } catch (const std::exception& e) {
    cv::log_line(std::string("server unit watch: ") + e.what());
  } catch (...) {
  }
}

// systemd says nothing while the unit's server is dead but not yet reaped,
// and nobody says anything when a server closes its socket and lives on: the
// listener the pages were handed is looked for each second. A child's end
// itself is told by its pidfd; one that lives on without its listener is
// ended, and so restarted.
gboolean on_listener_check(gpointer) {
  try {
    if (g_bringing_back) return G_SOURCE_CONTINUE;
    const GuardAccess held = page_guard_access();
    if (held.port == 0) return G_SOURCE_CONTINUE;
    if (!listener_left(held, cv::service::read_listener_owners(held.port))) return G_SOURCE_CONTINUE;
    const std::string why = "has no listener of ours on port " + std::to_string(held.port);
    if (g_server->child_pid()) {
      (void)g_server->end_running_child(cv::service::http_url(held.port), "it " + why);
    } else if (g_unit) {
      on_unit_stopped(why);
    }
  } catch (const std::exception& e) {
    cv::log_line(std::string("server listener watch: ") + e.what());
  } catch (...) {
  }
  return G_SOURCE_CONTINUE;
}

// The manager sends a unit's changes only while a client subscribed; asked
// each time it (re)appears on the bus, never waited for.
void on_manager_appeared(GDBusConnection* conn, const gchar*, const gchar*, gpointer) {
  g_dbus_connection_call(conn, kManager, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "Subscribe",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                         [](GObject* source, GAsyncResult* res, gpointer) {
                           g_autoptr(GError) err = nullptr;
                           g_autoptr(GVariant) r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                           if (!r) cv::log_line(std::string("systemd manager: Subscribe: ") + err->message);
                         },
                         nullptr);
}

void on_bus(GObject*, GAsyncResult* res, gpointer which) {
  g_autoptr(GError) err = nullptr;
  GDBusConnection* conn = g_bus_get_finish(res, &err);  // kept for the process
  if (!conn) {
    cv::log_line(std::string("server unit is not watched: no ") + static_cast<const char*>(which) +
                 " bus: " + (err ? err->message : "?"));
    return;
  }
  const std::string path = unit_object_path("corvane.service");
  g_dbus_connection_signal_subscribe(conn, kManager, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                     path.c_str(), "org.freedesktop.systemd1.Unit", G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_properties_changed, nullptr, nullptr);
  g_bus_watch_name_on_connection(conn, kManager, G_BUS_NAME_WATCHER_FLAGS_NONE, on_manager_appeared, nullptr,
                                 nullptr, nullptr);
}

}  // namespace

void watch_server(std::shared_ptr<cv::service::ServerProcess> server, std::string http,
                  std::optional<cv::service::Kind> unit) {
  g_server = std::move(server);
  g_http = std::move(http);
  const bool system = unit == cv::service::Kind::SystemdSystem;
  g_unit = system || unit == cv::service::Kind::SystemdUser;
  if (g_unit) {
    g_bus_get(system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, on_bus,
              const_cast<char*>(system ? "system" : "session"));
  }
  g_timeout_add_seconds(1, on_listener_check, nullptr);
}

}  // namespace cv::app
