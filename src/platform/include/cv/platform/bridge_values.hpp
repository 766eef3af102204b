#pragma once
#include <cstddef>

namespace cv::platform {

// How many of the script values the bridge made to answer pages are still alive. JavaScriptCore
// keeps every value of a live page reachable, so one the bridge fails to release shows in no leak
// report; this count sees it. Any thread.
std::size_t bridge_values_alive();

}  // namespace cv::platform
