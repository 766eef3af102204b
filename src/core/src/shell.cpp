/*
 * Holds one process-wide table of hooks set by install. Each call copies the table under the mutex
 * and runs the hook after releasing it, so a hook may call install itself. A missing hook makes
 * post_main and emit_to return false and emit_all do nothing. spawn_task runs work on a detached
 * thread that swallows exceptions.
 */
#include "cv/core/shell.hpp"

#include <mutex>
#include <thread>

namespace cv::shell {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
Hooks& hooks() {
  static Hooks h;
  return h;
}
Hooks snapshot() {
  std::lock_guard lock(hooks_mutex());
  return hooks();
}

}  // namespace

void install(Hooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

bool post_main(std::function<void()> fn) {
  auto h = snapshot();
  return h.post_main ? h.post_main(std::move(fn)) : false;
}

void emit_all(std::string_view event, const Json& payload) {
  auto h = snapshot();
  if (h.emit_all) h.emit_all(event, payload);
}

bool emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto h = snapshot();
  return h.emit_to ? h.emit_to(label, event, payload) : false;
}

void spawn_task(std::function<void()> fn) {
  std::thread([fn = std::move(fn)]() {
    try {
      fn();
    } catch (...) {
    }
  }).detach();
}

}  // namespace cv::shell
