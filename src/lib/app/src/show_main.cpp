#include "cv/app/app.hpp"
#include "cv/platform/window.hpp"

namespace cv::app {

void show_main() {
  // The user wants the windows back: pages a crash loop left blank get one more try.
  cv::platform::reload_pages_left_blank();
  auto main = cv::platform::get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace cv::app
