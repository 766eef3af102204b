// How often the shell starts its server child again after it ended on its
// own: a child that keeps ending is left stopped instead of being restarted
// in a loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace cv::app {

class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Not restarted once it ended `limit` times within `window`.
  explicit RestartBudget(std::size_t limit = 3, Clock::duration window = std::chrono::seconds(60))
      : limit_(limit), window_(window) {}

  // Notes an end at `now`; true when the child may be started again.
  bool note_end(Clock::time_point now);

  std::size_t limit() const { return limit_; }
  Clock::duration window() const { return window_; }

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> ends_;
};

// What the shell would start again: its own server child, or the user's service unit.
enum class Restarted { server_child, service_unit };

// The log line when `what` is left stopped because `budget` is spent.
std::string budget_spent_line(Restarted what, const RestartBudget& budget);

}  // namespace cv::app
