// The setup hook: runs once on the main thread before any window exists.
#include <glib.h>

#include <mutex>
#include <string>

#include "cv/app/app.hpp"
#include "cv/app/autostart.hpp"
#include "cv/app/debug_info.hpp"
#include "cv/app/init_script.hpp"
#include "cv/core/quote.hpp"
#include "cv/platform/app.hpp"
#include "cv/platform/managed.hpp"
#include "cv/platform/window.hpp"
#include "cv/service/node.hpp"
#include "cv/service/runtime.hpp"
#include "cv/state/log.hpp"
#include "internal.hpp"
#include "neighbours.hpp"

namespace cv::app {
namespace {

std::mutex g_script_mu;
std::string g_script;

void refresh_autostart() {
  // Only an entry that is on gets rewritten, so it starts the executable
  // that runs now; a failed question does nothing.
  if (autostart_is_enabled(kProductName) != true) return;
  if (auto err = autostart_enable(kProductName)) {
    cv::log_line("autostart 重写失败: " + *err);
  } else {
    cv::log_line("autostart: 已重写为当前安装路径");
  }
}

// Closing "main" only hides it: the window and its page stay alive.
void main_window_event(const cv::platform::Window& window, cv::platform::WindowEvent& event) {
  if (event.kind != cv::platform::WindowEvent::Kind::close_requested) return;
  (void)window.hide();
  event.prevent_close();
}

// The task ball's view has a web process of its own. Started beside the console's, it takes the
// processor from the console's first page, the one the user waits for; so the ball starts once
// that page has drawn its first frame, or after a few seconds should it never. Main thread only.
struct BallStart {
  bool done = false;
  guint fallback = 0;
  cv::DesktopPrefs prefs;
};

BallStart& ball_start() {
  static BallStart start;
  return start;
}

void start_ball() {
  BallStart& ball = ball_start();
  if (ball.done) return;
  ball.done = true;
  if (ball.fallback != 0) g_source_remove(ball.fallback);
  ball.fallback = 0;
  if (auto err = create_bubble(page_script(), ball.prefs)) cv::log_line("bubble window unavailable: " + *err);
}

void schedule_ball(const cv::DesktopPrefs& prefs) {
  BallStart& ball = ball_start();
  ball.prefs = prefs;
  ball.fallback = g_timeout_add_seconds(
      5,
      [](gpointer) -> gboolean {
        ball_start().fallback = 0;
        start_ball();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void main_first_frame(const cv::platform::Window&) {
  if (ball_start().done) return;
  // Not from inside the view's reply: the new window is built on a turn of its own.
  cv::platform::post_main(start_ball);
}

cv::platform::Result<cv::platform::Window> create_main_window(const std::string& script) {
  cv::platform::WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = "澜岑AI助手";
  spec.inner_size = {1360, 900};
  spec.min_inner_size = cv::platform::LogicalSize{980, 640};
  spec.init_script = script;
  spec.on_first_frame = main_first_frame;
  return cv::platform::create_window(spec);
}

}  // namespace

void set_page_script(std::string script) {
  std::lock_guard lock(g_script_mu);
  g_script = std::move(script);
}

std::string page_script() {
  std::lock_guard lock(g_script_mu);
  return g_script;
}

cv::platform::Status setup_hook(const SetupInput& in, AppStates& states) {
  if (pending_update_json(in.version)) {
    cv::log_line("更新未生效：请确认启动的是新安装目录下的 exe，并卸载旧版（0.3.4 及更早的 Corvane）");
  }

  refresh_autostart();

  cv::service::LocalNode node = in.node->take();
  if (node.error) cv::log_line("local node service error: " + *node.error);
  cv::log_line("desktop shell start: http=" + node.http + " workspace=" + cv::quoted(in.workspace) +
               " data_dir=" + cv::quoted(node.data_dir.native()));
  cv::log_line("desktop log: " + cv::quoted(cv::log_file_path().native()));

  set_page_script(page_init_script({node.http, node.tenant_key, node.admin_key}));
  // Before the first web process starts, so its guard knows the server from its first request.
  tell_page_guard({node.http, node.tenant_key, node.admin_key});

  // From here on a fatal failure must not leave the server child running:
  // the exit steps do not run on that path (see run()).
  watch_server_child(states.server);
  watch_server(states.server, node.http, node.unit);
  states.server->replace(std::move(node.child));
  {
    std::lock_guard lock(states.keep_awake->mutex);
    if (in.keep_awake) states.keep_awake->guard.emplace();
  }
  cv::platform::manage(states.server);
  cv::platform::manage(states.keep_awake);
  manage_pending_update();

  auto main = create_main_window(page_script());
  if (!main) return cv::platform::Status::fail(main.error());
  main->set_event_handler(main_window_event);
  schedule_ball(in.prefs);

  return build_tray(in.prefs);
}

}  // namespace cv::app
