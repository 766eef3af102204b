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
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"
#include "cv/web/embedded.hpp"
#include "cv/web/serve.hpp"
#include "internal.hpp"
#include "shell_entry.hpp"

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

// Gives up the name held by the front's guard, which owns it for this process.
void (*g_release_single_instance)() = nullptr;

int run(const ShellEntry& entry) {
  // Ended while the module loaded: nothing is started yet.
  if (entry.end_requested()) return 0;
  std::vector<std::string> args(entry.argv, entry.argv + entry.argc);
  bool automation = false;
  for (size_t i = 1; i < args.size(); ++i) automation = automation || args[i] == "--automation";

  // The front read these before it took the single-instance name.
  SetupInput input;
  input.prefs = *entry.prefs;
  input.workspace = *entry.workspace;
  input.keep_awake = input.prefs.keep_awake;
  // Begun before the display and the web context, which it does not need, so both start at once.
  static NodeStart node(input.workspace);
  input.node = &node;

  // Later launches bring the main window back; any that came in while this
  // module was loading are delivered now.
  g_release_single_instance = entry.release_single_instance;
  entry.set_second_launch_handler([] { show_main(); });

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
  options.identifier = ctx.config.identifier;
  // The pages' "plugin:app|bundle_type": how this binary was packaged, in the order of PackageKind.
  if (auto kind = cv::config::package_kind_from_marker(cv::config::package_kind_marker())) {
    static constexpr const char* kKinds[] = {"deb", "rpm", "appimage", "msi", "nsis"};
    options.bundle_type = kKinds[static_cast<int>(*kind)];
  }
  options.automation = automation;
  if (auto dir = cv::install_dir()) options.web_extensions_dir = *dir / "web-extensions";
  if (auto built = cv::platform::init(options); !built) {
    // The exit steps do not run on this path: a server child started meanwhile goes first.
    node.hand_over_for_exit(*states.server);
    states.server->kill_at_exit();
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
  // From here the signals are the main loop's; one that came before ends the shell as soon as the
  // loop runs, with the exit steps, after the start that is under way.
  end_on_signals(entry.end_requested);

  auto ran = cv::platform::run([&input] { return setup_hook(input, states); });
  if (!ran) {
    // The exit steps do not run on this path; a server child that ensure()
    // started would outlive us, holding its port, so it goes first.
    node.hand_over_for_exit(*states.server);
    states.server->kill_at_exit();
    stop("Failed to setup app: " + ran.error());
  }
  return *ran;
}

}  // namespace

void release_instance_name() {
  if (g_release_single_instance) g_release_single_instance();
}

}  // namespace cv::app

extern "C" __attribute__((visibility("default"))) int corvane_shell_main(const cv::app::ShellEntry* entry) {
  if (!entry || entry->version != cv::app::kShellEntryVersion || !entry->prefs || !entry->workspace ||
      !entry->set_second_launch_handler || !entry->release_single_instance || !entry->end_requested) {
    std::fprintf(stderr, "the shell module does not match this program's front\n");
    return 101;
  }
  return cv::app::run(*entry);
}
