// Start-up: everything before the main loop, and the end of the process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cv/app/app.hpp"
#include "cv/app/autostart.hpp"
#include "cv/app/shell_commands.hpp"
#include "cv/config/context.hpp"
#include "cv/core/dispatch.hpp"
#include "cv/platform/app.hpp"
#include "cv/platform/single_instance.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "cv/web/embedded.hpp"
#include "cv/web/serve.hpp"
#include "internal.hpp"

namespace cv::app {
namespace {

// A stop with a message, as the start-up failures of the application are.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

cv::platform::AssetResponse serve(const cv::config::AppContext& ctx, const std::string& url) {
  cv::web::EmbeddedResponse r = cv::web::serve_embedded_file(*ctx.assets, url);
  cv::platform::AssetResponse out;
  out.status = r.status;
  out.content_type = r.content_type;
  out.headers = std::move(r.headers);
  out.body.assign(r.body.begin(), r.body.end());
  return out;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (size_t i = 1; i < args.size(); ++i) automation = automation || args[i] == "--automation";

  SetupInput input;
  input.prefs = cv::read_prefs();
  input.workspace = cv::workspace_dir(input.prefs);
  input.keep_awake = input.prefs.keep_awake;

  // A second launch hands over to the running instance and ends here,
  // before anything of the shell is touched.
  auto role = cv::platform::acquire_single_instance(
      std::string(cv::config::kIdentifier), args, [](const cv::platform::SecondLaunch&) { show_main(); },
      [](const std::string& line) { cv::log_line(line); });
  if (role == cv::platform::InstanceRole::handed_over) return 0;

  // Commands hold the managed states from the start; the setup hook fills
  // and registers them.
  static AppStates states;
  static cv::Dispatcher dispatcher;
  register_commands(dispatcher, states);

  static cv::config::AppContext ctx =
      cv::config::run::build_context(cv::web::embedded_file_table(), cv::platform::global_scripts());
  input.version = ctx.package.version.to_string();

  cv::platform::AppOptions options;
  options.data_dir = cv::state_dir() / "webview";
  options.version = input.version;
  options.app_name = ctx.config.product_name;
  options.automation = automation;
  if (auto built = cv::platform::init(options); !built) {
    stop("error while building the Corvane desktop app: " + built.error());
  }
  // Every view gets the context's global scripts and, lacking an icon of its own, its default icon.
  if (ctx.global_scripts) cv::platform::set_global_scripts(*ctx.global_scripts);
  if (ctx.default_window_icon) {
    const auto& icon = *ctx.default_window_icon;
    (void)cv::platform::set_default_window_icon(icon.rgba, icon.width, icon.height);
  }
  cv::platform::set_dispatcher(&dispatcher);
  cv::platform::set_grant_check([](std::string_view full_name, const cv::platform::CallSource& src) {
    return !ctx.authority
                .resolve_access(full_name, src.window, src.webview, cv::config::PageOrigin{src.local, src.url})
                .empty();
  });
  cv::platform::set_asset_server([](const std::string& url) { return serve(ctx, url); });
  cv::platform::set_run_event_handler([](cv::platform::RunEvent) { run_exit_steps(); });

  auto ran = cv::platform::run([&input] { return setup_hook(input, states); });
  if (!ran) {
    // The exit steps do not run on this path; a server child that ensure()
    // started would outlive us, holding its port, so it goes first.
    states.server->kill_at_exit();
    stop("Failed to setup app: " + ran.error());
  }
  return *ran;
}

}  // namespace cv::app
