// The window-layer side of the application: start-up,
// setup hook, tray, second launch and exit.
#pragma once

#include <memory>
#include <string>

#include "cv/state/prefs.hpp"

namespace cv::app {

// Un-minimises, shows and focuses the window "main" when it exists; each
// request's failure is ignored and the next one is still made.
void show_main();

}  // namespace cv::app
