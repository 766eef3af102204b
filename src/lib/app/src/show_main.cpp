#include "cv/app/app.hpp"
#include "cv/platform/window.hpp"

namespace cv::app {

void show_main() {
  auto main = cv::platform::get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace cv::app
