#pragma once
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "cv/core/json.hpp"

// Hooks through which display-free code reaches the window layer. The window layer installs them
// when its main loop is set up; tests install recording ones.
namespace cv::shell {

struct Hooks {
  // Runs fn on the main thread; false (fn dropped) once the main loop has ended.
  std::function<bool(std::function<void()>)> post_main;
  // Sends an event with {event, payload} to every window.
  std::function<void(std::string_view event, const Json& payload)> emit_all;
  // Sends an event to the window with that label; false when it does not exist.
  std::function<bool(std::string_view label, std::string_view event, const Json& payload)> emit_to;
};

void install(Hooks hooks);

bool post_main(std::function<void()> fn);
void emit_all(std::string_view event, const Json& payload = nullptr);
bool emit_to(std::string_view label, std::string_view event, const Json& payload = nullptr);

// Runs fn on the main thread and waits for its result; none when the loop has ended or fn threw.
// Never call this from the main thread.
template <class T>
std::optional<T> query_main(std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  bool posted = post_main([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_value(std::nullopt);
    }
  });
  if (!posted) return std::nullopt;
  return future.get();
}

// The async run time: every task gets a thread of its own, so long waits (dialogs, probes,
// downloads) never hold up other tasks.
void spawn_task(std::function<void()> fn);

}  // namespace cv::shell
