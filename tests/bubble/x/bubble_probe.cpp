// A small shell for the X tests: the window layer, a "main" window and the ball, with the ball's
// commands reachable from its page and from standard input. Lines on stdin:
//   call <command> [json args]   runs a command as the ball's page would; prints "reply <json>"
//   visible <0|1>                the tray's show/hide
//   monitors                     prints the monitors' work areas as the window layer reports them
//   quit
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "cv/bubble/shell.hpp"
#include "cv/core/dispatch.hpp"
#include "cv/core/json.hpp"
#include "cv/platform/app.hpp"
#include "cv/platform/window.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"

namespace {

// Served for any URL containing bubble.html. A press collapses the ball, then asks for the drag up
// to 20 times, 50 ms apart, while the button stays held. Pointer events and drag-end come back as
// note lines on stdout.
const char* kBallPage = R"(<!doctype html>
<html style="margin:0;background:transparent;overflow:hidden"><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent;overflow:hidden}
#b{box-sizing:border-box;width:100%;height:100%;background:#1f8f6a;border-radius:24px;border:3px solid #0c4}
</style></head><body><div id="b"></div><script>
// As the real page: a press collapses the ball and holds the pointer, then asks for the drag.
// Pointer events are noted, to see what the page still gets.
const shell = window.__CV_SHELL__;
const note = text => shell.core.invoke('probe_note', {text});
const b = document.getElementById('b');
let held = false;
// The real page asks again at each move while the button is held: a collapse takes the window
// manager a moment.
const drag = tries => shell.core.invoke('bubble_drag').then(r => {
  if (r !== true && held && tries > 1) setTimeout(() => drag(tries - 1), 50);
  else note('drag ' + r);
});
b.addEventListener('pointerdown', e => {
  note('down');
  held = true;
  b.setPointerCapture(e.pointerId);
  shell.core.invoke('bubble_set_layout', {layout: 'collapsed'}).then(() => drag(20));
});
b.addEventListener('pointerup', () => {
  held = false;
  note('up');
});
document.documentElement.addEventListener('pointerenter', () => note('enter'));
document.documentElement.addEventListener('pointerleave', () => note('leave'));
shell.event.listen('cv://bubble-drag-end', () => note('drag-end'));
</script></body></html>)";

// Served for every other URL; each open-target event's payload is echoed as a note.
const char* kMainPage = R"(<!doctype html><html><body style="background:#eee"><h1>main</h1><script>
window.__CV_SHELL__.event.listen('cv://open-target', e =>
  window.__CV_SHELL__.core.invoke('probe_note', {text: 'open-target ' + JSON.stringify(e.payload)}));
</script></body></html>)";

// endl flushes, so a process reading stdout sees each line as soon as it is written.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  cv::platform::AppOptions options;
  options.data_dir = cv::state_dir() / "webdata";
  options.version = "0.3.23";
  options.app_name = "corvane-bubble-probe";
  // Exit codes: 2 when init fails, 1 when run fails, otherwise the code run returns.
  if (auto s = cv::platform::init(options); !s.ok()) {
    std::cerr << "init failed: " << s.error() << std::endl;
    return 2;
  }
  cv::platform::set_asset_server([](const std::string& url) {
    cv::platform::AssetResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = url.find("bubble.html") != std::string::npos ? kBallPage : kMainPage;
    return r;
  });
  // Every command is allowed from any source.
  cv::platform::set_grant_check([](std::string_view, const cv::platform::CallSource&) { return true; });

  // Static so the pointer given to set_dispatcher outlives the run, and so the capture-less
  // lambdas below can use it.
  static cv::Dispatcher dispatcher;
  cv::bubble::register_bubble_commands(dispatcher);
  dispatcher.add("probe_note", cv::RunOn::main, [](const cv::Invocation& inv) {
    say("note " + cv::arg<std::string>(inv, "text"));
    return cv::Reply::success();
  });
  cv::platform::set_dispatcher(&dispatcher);

  auto result = cv::platform::run([]() -> cv::platform::Status {
    cv::platform::WindowSpec main;
    main.label = "main";
    main.title = "probe main";
    main.inner_size = {640, 400};
    main.position = cv::platform::LogicalPosition{40, 40};
    // PROBE_HIDE_MAIN set to any value starts the main window hidden.
    main.visible = std::getenv("PROBE_HIDE_MAIN") == nullptr;
    auto made = cv::platform::create_window(main);
    if (!made.ok()) return cv::platform::Status::fail(made.error());

    // A ball that fails to build is only logged; the main window and stdin commands stay
    // available.
    auto ball = cv::bubble::create_bubble("", cv::read_prefs());
    if (!ball.ok()) {
      cv::log_line("bubble window unavailable: " + ball.error());
    } else {
      cv::bubble::remember_frame(cv::bubble::live_frame(*ball));
      ball->set_event_handler(cv::bubble::bubble_window_event);
    }
    // Reads stdin on its own thread and posts each line to the main thread, where all window work
    // runs. "quit" or end of input exits with code 0.
    std::thread([] {
      for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") break;
        cv::platform::post_main([line] {
          if (line.rfind("visible ", 0) == 0) {
            // Anything after "visible " other than "1" hides the ball.
            cv::bubble::set_bubble_visible(line.substr(8) == "1");
            say("reply null");
            return;
          }
          if (line == "monitors") {
            auto all = cv::platform::available_monitors();
            cv::Json out = cv::Json::array();
            if (all.ok()) {
              for (const auto& m : all.value()) {
                // Each monitor becomes [name or empty, x, y, width, height, scale] of its work
                // area.
                out.push_back({m.name.value_or(""), m.work_position.x, m.work_position.y, m.work_size.width,
                               m.work_size.height, m.scale_factor});
              }
            }
            return say("reply " + cv::dump_compact(out));
          }
          if (line.rfind("call ", 0) != 0) return say("reply error unknown line");
          std::string rest = line.substr(5);
          // The command runs to the first space; the rest is parsed as JSON, and text that fails
          // to parse gives an empty object.
          auto space = rest.find(' ');
          cv::Invocation inv;
          inv.command = rest.substr(0, space);
          // Commands run as if sent from the ball's page.
          inv.window = "bubble";
          if (space != std::string::npos) inv.args = cv::parse_strict(rest.substr(space + 1)).value_or(cv::Json::object());
          // A false from dispatch is printed as not found; otherwise the reply is printed whenever
          // the callback runs.
          if (!dispatcher.dispatch(inv, [](cv::Reply r) {
                say(r.ok ? "reply " + cv::dump_compact(r.value) : "reply error " + r.error);
              })) {
            say("reply error not found");
          }
        });
      }
      cv::platform::exit_app(0);
    }).detach();
    // Printed after both windows are requested and the reader is started, so a driver can wait for
    // it before sending lines.
    say("ready");
    return cv::platform::ok_status();
  });
  if (!result.ok()) {
    std::cerr << "run failed: " << result.error() << std::endl;
    return 1;
  }
  return *result;
}
