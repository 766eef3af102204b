// The desktop's colour scheme reaches the pages' prefers-color-scheme live, through a stand-in
// settings portal on the session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.hpp"

namespace {

// Answers Settings.Read for the appearance namespace and emits SettingChanged on demand.
struct StandInPortal {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  guint object = 0, owner = 0;
  std::uint32_t scheme;

  explicit StandInPortal(std::uint32_t initial) : scheme(initial) {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar *space, *key;
          g_variant_get(params, "(&s&s)", &space, &key);
          if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
          }
          // Read answers the value wrapped once more, as the portal does.
          GVariant* value = g_variant_new_uint32(static_cast<StandInPortal*>(self)->scheme);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_variant(value)));
        },
        nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    owner = g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
  }
  ~StandInPortal() { leave(); }

  void change(const char* key, GVariant* value) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", g_variant_new("(ssv)", "org.freedesktop.appearance", key, value),
                                  nullptr);
  }
  void set(std::uint32_t value) {
    scheme = value;
    change("color-scheme", g_variant_new_uint32(value));
  }
  void leave() {
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    owner = object = 0;
  }
};

constexpr const char* kPage = R"(<!doctype html><body><script>
const q = matchMedia('(prefers-color-scheme: dark)');
let n = 0;
const tell = () => __CV_SHELL__.core.invoke('report', {page: 'scheme', n: n++, dark: q.matches});
q.addEventListener('change', tell);
tell();
</script></body>)";

// The page's latest word on prefers-color-scheme: dark.
std::optional<bool> page_dark() {
  std::optional<bool> dark;
  int last = -1;
  for (const auto& r : test::reports())
    if (r.value("page", "") == "scheme" && r.value("n", -1) > last) {
      last = r.value("n", -1);
      dark = r.value("dark", false);
    }
  return dark;
}

bool page_turns(bool dark) { return test::pump_until([&] { return page_dark() == dark; }); }

TEST(ColourScheme, PagesFollowThePortalLive) {
  if (!std::getenv("CV_TEST_OWN_BUS")) GTEST_SKIP() << "runs as platform_colour_scheme, on a session bus of its own";
  test::set_page("/scheme.html", kPage);
  StandInPortal portal(1);
  test::WindowGuard w(test::open("main", "scheme.html"));
  EXPECT_TRUE(page_turns(true)) << "the portal's dark preference at start";

  // Each change of the setting, in order; "no preference" is the look we started with (light).
  struct Step {
    std::uint32_t scheme;
    bool dark;
  };
  for (Step step : {Step{2, false}, Step{1, true}, Step{0, false}, Step{1, true}}) {
    portal.set(step.scheme);
    EXPECT_TRUE(page_turns(step.dark)) << "color-scheme " << step.scheme;
  }

  // Other settings and values of a foreign type leave the look alone.
  portal.change("accent-color", g_variant_new_uint32(2));
  portal.change("color-scheme", g_variant_new_string("light"));
  test::pump_for(300);
  EXPECT_EQ(page_dark(), std::optional<bool>(true)) << "neither another key nor a value of another type changes the look";

  // The portal leaves: the look we started with comes back.
  portal.leave();
  EXPECT_TRUE(page_turns(false)) << "without a portal";
}

}  // namespace
