#pragma once
#include <future>

namespace cv::platform {

template <class T>
Result<T> on_main(std::function<Result<T>()> fn) {
  if (app_state() == nullptr) return Result<T>::fail("application not initialised");
  if (is_main_thread()) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Result<T>::fail(e.what());
    }
  }
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  bool posted = post_main_impl([promise, fn = std::move(fn)]() {
    try {
      promise->set_value(fn());
    } catch (const std::exception& e) {
      promise->set_value(Result<T>::fail(e.what()));
    }
  });
  if (!posted) return Result<T>::fail(loop_ended_text());
  return future.get();
}

}  // namespace cv::platform
