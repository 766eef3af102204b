#include <memory>
#include <string>

#include "cv/app/app.hpp"
#include "cv/platform/app.hpp"
#include "cv/platform/tray.hpp"
#include "cv/state/log.hpp"
#include "cv/state/prefs.hpp"
#include "internal.hpp"
#include "neighbours.hpp"

namespace cv::app {
namespace {

std::shared_ptr<cv::platform::Tray> g_tray;

// Every activation flips the task ball. The toolkit has already flipped the
// item's own tick when we get here, so the tick it reports is the new state;
// a tick that cannot be read counts as hidden.
void toggle_bubble(cv::platform::Tray& tray) {
  bool visible = tray.checked("bubble").value_or(false);
  (void)tray.set_checked("bubble", visible);
  set_bubble_visible(visible);
}

// A page may show or hide the task ball itself ("plugin:window|hide" with its label), and closing
// it hides it too: the tick and the stored preference follow what the window really did.
void on_window_visibility(const std::string& label, bool visible) {
  if (label != "bubble") return;
  if (g_tray && g_tray->checked("bubble") != visible) (void)g_tray->set_checked("bubble", visible);
  if (cv::read_prefs().bubble_visible != visible)
    cv::update_prefs([visible](cv::DesktopPrefs& p) { p.bubble_visible = visible; });
}

void on_menu(const std::string& id) {
  if (id == "open") {
    show_main();
  } else if (id == "check_update") {
    show_main();
    cv::platform::emit_all("cv://check-update", nullptr);
  } else if (id == "bubble") {
    if (g_tray) toggle_bubble(*g_tray);
  } else if (id == "quit") {
    cv::platform::exit_app(0);
  }
}

}  // namespace

cv::platform::Status build_tray(const cv::DesktopPrefs& prefs) {
  const std::string product = "澜岑AI助手";
  cv::platform::TraySpec spec;
  spec.id = "main";
  spec.tooltip = product + " · " + kCompanyName;
  spec.icon_png.assign(tray_icon_png().begin(), tray_icon_png().end());
  spec.items = {
      {"open", "打开" + product, true, false, false},
      {"bubble", "显示悬浮球", true, true, prefs.bubble_visible},
      {"check_update", "检查更新…", true, false, false},
      {"copyright", std::string("© ") + kCompanyName, false, false, false},
      {"quit", "退出", true, false, false},
  };
  spec.on_menu = on_menu;
  spec.log = [](const std::string& line) { cv::log_line(line); };
  auto tray = cv::platform::create_tray(spec);
  if (!tray) return cv::platform::Status::fail(tray.error());
  g_tray = *tray;
  cv::platform::set_visibility_listener(on_window_visibility);
  return cv::platform::ok_status();
}

}  // namespace cv::app
