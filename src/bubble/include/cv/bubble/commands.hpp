#pragma once
#include "cv/bubble/bubble.hpp"
#include "cv/core/dispatch.hpp"

namespace cv::bubble {

// "start_window_drag", "bubble_open_main", "bubble_set_layout" and "bubble_drag", all run on the
// main thread. The ball must outlive the dispatcher.
void register_bubble_commands(Dispatcher& dispatcher, Bubble& bubble);

}  // namespace cv::bubble
