#pragma once
#include <memory>

#include "cv/bubble/platform.hpp"

namespace cv::bubble {

// Timers on a thread of their own, so the drag watchdog and the position saver never queue behind
// the shell's other tasks. Callbacks run one after another in due order. The thread is never
// joined (the shell leaves without waiting for sleepers); it keeps its queue alive by itself, so
// the object may go away first, but callbacks still queued then will run.
class ThreadTimers final : public Timers {
 public:
  ThreadTimers();
  ThreadTimers(const ThreadTimers&) = delete;
  ThreadTimers& operator=(const ThreadTimers&) = delete;

  TimePoint now() override;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace cv::bubble
