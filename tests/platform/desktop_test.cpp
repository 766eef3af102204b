// The tray menu and notifications, with a stand-in notification service on the session bus.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

// Encodes a 32×32 pixbuf with an alpha channel, filled with one colour, as PNG bytes; the GLib
// buffer is copied into the vector before it is freed and the pixbuf released.
std::vector<std::uint8_t> png_icon() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, 0x2060ffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// on_menu writes into *activated, so that vector must outlive the tray; the tests treat "bubble"
// as the item with a tick, while "open" has no tick state.
cv::platform::TraySpec tray_spec(std::vector<std::string>* activated) {
  cv::platform::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "tooltip";
  spec.icon_png = png_icon();
  spec.items = {{"open", "Open"}, {"bubble", "Ball", true, true, true}, {"copyright", "(c)", false}};
  spec.on_menu = [activated](const std::string& id) { activated->push_back(id); };
  return spec;
}

TEST(Tray, MenuActivationsAndTicks) {
  std::vector<std::string> activated;
  auto created = cv::platform::create_tray(tray_spec(&activated));
  ASSERT_TRUE(created.ok()) << created.error();
  auto tray = created.value();

  // activate runs on_menu before it returns, so the id is already recorded without pumping the
  // main loop.
  ASSERT_TRUE(tray->activate("bubble").ok());
  EXPECT_EQ(activated, std::vector<std::string>{"bubble"});
  EXPECT_EQ(tray->checked("bubble"), false) << "the toolkit flips a check item before the handler runs";

  // set_checked changes only the tick and does not call on_menu, as the size check after it shows.
  ASSERT_TRUE(tray->set_checked("bubble", true).ok());
  EXPECT_EQ(tray->checked("bubble"), true);
  EXPECT_EQ(activated.size(), 1u) << "setting the tick is no activation";

  tray->activate("open");
  EXPECT_EQ(activated.back(), "open");
  // An item without a tick reports nullopt for checked, and set_checked on it fails.
  EXPECT_EQ(tray->checked("open"), std::nullopt);
  EXPECT_FALSE(tray->set_checked("open", true).ok());
}

TEST(Tray, BuildFailuresAreErrors) {
  std::vector<std::string> activated;
  auto bad_icon = tray_spec(&activated);
  // Bytes that do not decode as an image must make create_tray fail; rfind at position 0 checks
  // that the error begins with "tray icon image: ".
  bad_icon.icon_png = {0x89, 'P', 'N', 'G', 0, 1, 2};
  auto r = cv::platform::create_tray(bad_icon);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("tray icon image: ", 0), 0u) << r.error();

  auto twice = tray_spec(&activated);
  // Reusing the id "open" for a second item must fail with exactly this message.
  twice.items.push_back({"open", "Again"});
  EXPECT_EQ(cv::platform::create_tray(twice).error(), "tray menu item `open` given twice");
}

// Records Notify calls and answers none of them, like a service that hangs.
struct StandInNotifications {
  guint owner = 0, object = 0;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Each Notify call is stored as (app name, summary, body); held keeps its invocation unanswered
  // until the destructor runs.
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  std::vector<GDBusMethodInvocation*> held;

  StandInNotifications() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* me = static_cast<StandInNotifications*>(self);
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          // The @as, @a{sv} and i items get null pointers, so g_variant_get skips actions, hints
          // and timeout; the &s strings point into params and are copied into calls at once.
          g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                        nullptr);
          me->calls.emplace_back(app, summary, body);
          me->held.push_back(invocation);
        },
        nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
    // REPLACE asks to take the name from a current owner that allows replacement.
    owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE, nullptr,
                                         nullptr, nullptr, nullptr);
  }
  ~StandInNotifications() {
    // Every held call is answered with id 1 before the name and object are dropped, so no
    // invocation is left without a reply.
    for (auto* invocation : held) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_object_unref(bus);
  }
};

TEST(Notifications, SentInTheBackground) {
  StandInNotifications service;
  test::pump_for(200);  // let the name be taken
  // Both sends report success although the service never replies, so sending does not wait for the
  // answer; an empty summary or body arrives as an empty string.
  EXPECT_TRUE(cv::platform::send_notification("应用", "标题", ""));
  EXPECT_TRUE(cv::platform::send_notification("应用", "", "正文"));
  ASSERT_TRUE(test::pump_until([&] { return service.calls.size() == 2; }));
  using Call = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(service.calls[0], (Call{"应用", "标题", ""}));
  EXPECT_EQ(service.calls[1], (Call{"应用", "", "正文"}));
}

}  // namespace
