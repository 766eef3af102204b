// Reading the systemd manager's word about the server's unit.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace cv::app {

// The manager's object path of a unit ("corvane.service" is
// "/org/freedesktop/systemd1/unit/corvane_2eservice").
std::string unit_object_path(std::string_view unit);

// True when a PropertiesChanged of org.freedesktop.systemd1.Unit (its
// changed properties, a{sv}) says the unit no longer serves: its ActiveState
// left "active" (a reload still serves). False when it says nothing of it.
bool unit_stopped(GVariant* changed);

}  // namespace cv::app
