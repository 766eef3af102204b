// The tray icon's log when no tray host answers the indicator.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <optional>

#include "fixture.hpp"
#include "x11_fake.hpp"

namespace {

constexpr const char* kNotShown = "tray: no tray host is answering; the icon is not shown";

std::vector<std::uint8_t> icon_png() {
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0x2060ffff);
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

// Builds a tray on a bus without a tray host and returns what it logged within a few seconds.
std::vector<std::string> lines_without_tray_host(const std::string& id) {
  std::vector<std::string> lines;
  cv::platform::TraySpec spec;
  spec.id = id;
  spec.icon_png = icon_png();
  spec.items = {{"quit", "quit"}};
  spec.log = [&lines](const std::string& line) { lines.push_back(line); };
  auto tray = cv::platform::create_tray(spec);
  EXPECT_TRUE(tray.ok()) << tray.error();
  test::pump_for(3000);
  return lines;
}

TEST(TrayHost, NotShownIsLoggedOnlyWithoutAnOlderTrayToFallBackTo) {
  std::vector<std::string> bare = lines_without_tray_host("bare");
  EXPECT_EQ(bare, std::vector<std::string>{kNotShown}) << "no tray host and no XEmbed tray: the icon is not shown";

  test::FakeXembedTray xembed;
  ASSERT_TRUE(xembed.ok());
  EXPECT_EQ(lines_without_tray_host("fallback"), std::vector<std::string>{})
      << "the indicator falls back to the XEmbed tray, where the icon is shown";
}

}  // namespace
