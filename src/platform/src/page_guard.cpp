// The shell's side of the page request guard: the folder WebKit loads it from
// and the access it is told, at each web process's start and after each change.
#include <webkit2/webkit2.h>

#include <filesystem>

#include "cv/page_requests/guard.hpp"
#include "cv/platform/app.hpp"
#include "internal.hpp"

namespace cv::platform {
namespace {

GVariant* access_variant(const AppState& app) {
  GVariantBuilder owners;
  g_variant_builder_init(&owners, G_VARIANT_TYPE("au"));
  for (std::uint32_t uid : app.page_owners) g_variant_builder_add(&owners, "u", uid);
  return g_variant_new(cv::page_requests::kAccessType, app.page_port, &owners);
}

// Emitted before each web process starts, the first and one that replaces a crashed one alike.
void on_initialize(WebKitWebContext* context, gpointer) {
  AppState* app = app_state();
  if (!app) return;
  const auto& dir = app->options.web_extensions_dir;
  std::error_code ec;
  if (!dir.empty() && std::filesystem::is_directory(dir, ec)) {
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  } else if (!dir.empty() && app->log) {
    app->log("page request guard not found in " + dir.string() + ": local requests of the pages go unchecked");
  }
  webkit_web_context_set_web_extensions_initialization_user_data(context, access_variant(*app));
}

void apply(std::uint16_t port, std::vector<std::uint32_t> owners) {
  AppState* app = app_state();
  if (!app) return;
  app->page_port = port;
  app->page_owners = std::move(owners);
  webkit_web_context_send_message_to_all_extensions(
      app->context, webkit_user_message_new(cv::page_requests::kAccessMessage, access_variant(*app)));
}

}  // namespace

void follow_page_guard(AppState& app) {
  g_signal_connect(app.context, "initialize-web-extensions", G_CALLBACK(on_initialize), nullptr);
}

void set_page_access(std::uint16_t port, std::vector<std::uint32_t> owners) {
  if (is_main_thread()) {
    apply(port, std::move(owners));
    return;
  }
  (void)post_main_impl([port, owners = std::move(owners)]() mutable { apply(port, std::move(owners)); });
}

}  // namespace cv::platform
