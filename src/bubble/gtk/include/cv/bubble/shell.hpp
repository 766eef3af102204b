#pragma once
#include <string>

#include "cv/bubble/bubble.hpp"
#include "cv/core/dispatch.hpp"
#include "cv/platform/window.hpp"
#include "cv/state/prefs.hpp"

// The task ball as the application uses it: one process-wide ball on the real window layer.
// Call cv::platform::init() first.
namespace cv::bubble {

// The ball of this process, created at first use and never destroyed (its timers may still run
// while the process ends).
Bubble& shell_bubble();

// Setup hook, after the window "main" exists: builds the window "bubble" and answers it.
platform::Result<platform::Window> create_bubble(const std::string& init_script, const DesktopPrefs& prefs);

// The window's frame as the window layer reports it now, in logical pixels.
BubbleFrame live_frame(const platform::Window& window);

// Stores the ball's last known frame.
void remember_frame(const BubbleFrame& frame);

// The bubble window's event handler (moves and close requests); install it with
// window.set_event_handler(cv::bubble::bubble_window_event).
void bubble_window_event(const platform::Window& window, platform::WindowEvent& event);

// Tray: shows (pulled back into a work area) or hides the ball and stores "bubble_visible".
void set_bubble_visible(bool visible);

// "start_window_drag", "bubble_open_main", "bubble_set_layout", "bubble_drag" on the shell's ball.
void register_bubble_commands(Dispatcher& dispatcher);

}  // namespace cv::bubble
