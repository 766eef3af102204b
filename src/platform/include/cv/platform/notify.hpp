#pragma once
#include <string>

// Desktop notifications through org.freedesktop.Notifications on the session bus.
namespace cv::platform {

// Sends a notification in the background and returns at once: true when the request was taken
// (a session bus is there), false when it was refused. A later failure of the send is dropped.
// An empty body sends the title alone. Any thread; never blocks on the notification service.
bool send_notification(const std::string& app_name, const std::string& title, const std::string& body);

}  // namespace cv::platform
