/*
 * Runs delayed callbacks on one detached worker thread, started by the first after() call, in
 * deadline order. The queue lives in a shared_ptr the thread also holds, so it outlives the
 * ThreadTimers object. Callbacks run without the mutex held, so they may call after() again, as
 * the watchdog and saver ticks do.
 */
#include "cv/bubble/thread_timers.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "cv/state/log.hpp"

namespace cv::bubble {

struct ThreadTimers::Queue {
  std::mutex mu;
  std::condition_variable cv;
  // A multimap keeps callbacks with equal deadlines in the order they were added.
  std::multimap<TimePoint, std::function<void()>> due;
  bool started = false;

  static void run(std::shared_ptr<Queue> q) {
    std::unique_lock lock(q->mu);
    for (;;) {
      if (q->due.empty()) {
        q->cv.wait(lock);
        continue;
      }
      auto first = q->due.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // Also wakes on the notify from after(), so a newly added earlier deadline is seen at
        // once.
        q->cv.wait_until(lock, first->first);
        continue;
      }
      auto fn = std::move(first->second);
      q->due.erase(first);
      // The entry is taken out before unlocking, so callbacks that add timers cannot disturb it.
      lock.unlock();
      // No exception may end the thread: the other timers still need it.
      try {
        fn();
      } catch (const std::exception& e) {
        log_line(std::string("bubble timer task failed: ") + e.what());
      } catch (...) {
        log_line("bubble timer task failed");
      }
      lock.lock();
    }
  }
};

ThreadTimers::ThreadTimers() : queue_(std::make_shared<Queue>()) {}

TimePoint ThreadTimers::now() { return std::chrono::steady_clock::now(); }

void ThreadTimers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(queue_->mu);
  queue_->due.emplace(now() + delay, std::move(fn));
  if (!queue_->started) {
    queue_->started = true;
    std::thread(&Queue::run, queue_).detach();
  }
  queue_->cv.notify_one();
}

}  // namespace cv::bubble
