// Each window's requests, read in the order they came. Reading a large request takes seconds; on
// the main thread that would hold every window's calls, so a worker reads it. Each window's
// decisions reach the main thread (a single ordered queue) in the order of its requests. Small
// requests are read on the main thread while nothing of their window waits here.
#include "cv/core/bridge_message.hpp"
#include "cv/core/shell.hpp"
#include "bridge.hpp"

namespace cv::platform {
namespace {

// Below this a request reads in well under a millisecond.
constexpr std::size_t kReadOnMainBelow = 64 * 1024;

// Reads one request and hands its decision to the main thread, or answers it at once when the
// shell cannot read it. Runs on the main thread for small requests, on a worker for the others.
void read_and_post(std::uint64_t window_id, std::string_view text, std::shared_ptr<PendingCall> call) {
  BridgeRequest request = read_bridge_request(text);
  call->set_id(request.id);
  // A request the shell cannot read is still a call: it gets its one answer, an error, in its turn
  // behind the window's earlier calls.
  if (!request.error.empty()) {
    auto answer = [call, error = std::move(request.error)] { call->answer(Reply::failure(error)); };
    if (!post_main_impl(answer)) answer();
    return;
  }
  // Decide outside WebKit's signal emission, so a command may reload or destroy its window.
  post_main_impl([window_id, cmd = std::move(request.cmd), args = std::move(request.args), call]() mutable {
    decide(window_id, cmd, std::move(args), call);
  });
}

void drain(const std::shared_ptr<BridgeQueue>& queue) {
  for (;;) {
    BridgeQueue::Job job;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->jobs.empty()) {
        // Only after this request's decision is posted may the main thread read the next one itself.
        queue->draining = false;
        return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      read_and_post(queue->window_id, std::string_view(job.text.get(), job.size), std::move(job.call));
    } catch (...) {
      // Out of memory: the dropped call answers that it ended without an answer.
    }
  }
}

}  // namespace

void submit(const WindowRecord& record, BridgeQueue::Job job) {
  const std::shared_ptr<BridgeQueue>& queue = record.bridge_queue;
  bool read_here = false;
  {
    std::lock_guard lock(queue->mutex);
    read_here = !queue->draining && job.size < kReadOnMainBelow;
    if (!read_here) {
      queue->jobs.push_back(std::move(job));
      if (queue->draining) return;
      queue->draining = true;
    }
  }
  if (read_here) {
    read_and_post(record.id, std::string_view(job.text ? job.text.get() : "", job.size), std::move(job.call));
    return;
  }
  try {
    cv::shell::spawn_task([queue] { drain(queue); });
  } catch (...) {
    drain(queue);  // no thread to be had: read here, late rather than never
  }
}

}  // namespace cv::platform
