/*
 * Ties the ball to the real window layer through a single Bubble built lazily on a GtkPlatform and
 * a ThreadTimers. The free functions the application calls forward to that ball, turning platform
 * windows and window events into the ball's own types and back.
 */
#include "cv/bubble/shell.hpp"

#include "cv/bubble/commands.hpp"
#include "cv/bubble/gtk_platform.hpp"
#include "cv/bubble/thread_timers.hpp"

namespace cv::bubble {

Bubble& shell_bubble() {
  // Leaked on purpose: timer callbacks and the window layer may reach the ball until the end.
  static Bubble* ball = [] {
    auto* platform = new GtkPlatform();
    auto* timers = new ThreadTimers();
    return new Bubble(*platform, *timers);
  }();
  return *ball;
}

platform::Result<platform::Window> create_bubble(const std::string& init_script, const DesktopPrefs& prefs) {
  Status built = shell_bubble().create_bubble(init_script, prefs);
  if (!built.ok) return platform::Result<platform::Window>::fail(built.error);
  // Looked up again by label after the ball has built it, because the setup hook has to hand back
  // the window object itself.
  auto window = platform::get_window(std::string(kBubbleLabel));
  if (!window) return platform::Result<platform::Window>::fail("window not found");
  return *window;
}

BubbleFrame live_frame(const platform::Window& window) { return shell_bubble().live_frame(window.label()); }

void remember_frame(const BubbleFrame& frame) { shell_bubble().remember_frame(frame); }

// Only moves and close requests reach the ball; every other kind returns before it is touched.
void bubble_window_event(const platform::Window&, platform::WindowEvent& event) {
  WindowEvent e;
  switch (event.kind) {
    case platform::WindowEvent::Kind::moved:
      e.kind = WindowEvent::Kind::moved;
      e.x = event.position.x;
      e.y = event.position.y;
      break;
    case platform::WindowEvent::Kind::close_requested:
      e.kind = WindowEvent::Kind::close_requested;
      break;
    default:
      return;
  }
  // The ball answers true when the close must be refused.
  if (shell_bubble().on_bubble_window_event(e)) event.prevent_close();
}

void set_bubble_visible(bool visible) { shell_bubble().set_bubble_visible(visible); }

// Calls the two-argument overload from commands.hpp, passing the process-wide ball.
void register_bubble_commands(Dispatcher& dispatcher) { register_bubble_commands(dispatcher, shell_bubble()); }

}  // namespace cv::bubble
