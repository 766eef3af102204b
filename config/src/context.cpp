/*
 * Builds the application context on a dedicated thread with a set stack size, and supplies a
 * default window icon drawn at compile time. inner gathers configuration, package details,
 * permission catalogue, resolved grant, icon, assets and scripts into one AppContext.
 * build_context runs inner through on_context_thread and moves the result back to the caller. An
 * exception escaping the body, or a thread that cannot be created or joined, ends the process with
 * exit code 101.
 */
#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "cv/config/context.hpp"

namespace cv::config {
namespace {

// The product's mark: a blue "C" ring around a dot, on a transparent background.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates put the centre between pixels 15 and 16.
      const int dx = 2 * x + 1 - 32;
      const int dy = 2 * y + 1 - 32;
      const int d2 = dx * dx + dy * dy;
      // In doubled units the ring spans radii 18 to 28, which is 9 to 14 pixels. The wedge right
      // of centre where 5·|dy| < 4·dx is cut out, leaving the opening of the "C".
      const bool ring = d2 <= 28 * 28 && d2 >= 18 * 18 && !(dx > 0 && 5 * (dy < 0 ? -dy : dy) < 4 * dx);
      const bool dot = d2 <= 7 * 7;
      if (ring || dot) {
        // Pixels are four bytes each, row-major. Pixels outside both shapes keep the zero fill, so
        // they are fully transparent.
        const int i = (y * 32 + x) * 4;
        px[i] = 0x25;
        px[i + 1] = 0x63;
        px[i + 2] = 0xEB;
        px[i + 3] = 0xFF;
      }
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

}  // namespace

WindowIcon default_window_icon() { return WindowIcon{kIconPixels, 32, 32}; }

namespace run {

AppContext inner(web::EmbeddedFileTable assets, std::vector<std::string> global_scripts) {
  AppContext ctx;
  ctx.config = build_app_configuration();
  ctx.package = build_package_details(ctx.config);
  ctx.authority.catalogue = build_permission_catalogue();
  ctx.authority.allowed_commands = resolved_grant();
  ctx.authority.has_app_manifest = false;
  ctx.default_window_icon = default_window_icon();
  // make_unique copy-constructs the by-value table into a heap object owned by the context.
  ctx.assets = std::make_unique<web::EmbeddedFileTable>(assets);
  ctx.global_scripts = std::move(global_scripts);
  return ctx;
}

namespace {

struct ThreadJob {
  const std::function<void()>* body;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    (*job->body)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated configuration panicked during creation: %s\n", e.what());
    std::fflush(stderr);
    // _Exit ends the process at once, without running atexit handlers or static destructors.
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "the generated configuration panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

[[noreturn]] void fail(const char* what, int err) {
  std::fprintf(stderr, "%s: %s (os error %d)\n", what, std::strerror(err), err);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

void on_context_thread(const std::function<void()>& body) {
  // job points at body in this frame, which outlives the thread because pthread_join below waits
  // for it before returning.
  ThreadJob job{&body};
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) err = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fail("unable to create thread with 8MiB stack", err);
  err = pthread_join(thread, nullptr);
  if (err != 0) fail("threads should not terminate unexpectedly", err);
}

AppContext build_context(web::EmbeddedFileTable assets, std::vector<std::string> global_scripts) {
  std::optional<AppContext> out;
  on_context_thread([&] { out = inner(assets, std::move(global_scripts)); });
  // out is set by this point, since the thread either finishes the lambda or exits the whole
  // process.
  return std::move(*out);
}

}  // namespace run
}  // namespace cv::config
