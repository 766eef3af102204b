#include "cv/app/restart_budget.hpp"

#include "cv/service/watch.hpp"

namespace cv::app {

bool RestartBudget::note_end(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= window_) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < limit_;
}

std::string budget_spent_line(Restarted what, const RestartBudget& budget) {
  // The unit's server is started by systemd; only its stops are counted here.
  const std::string ended = what == Restarted::server_child ? "server child ended or failed to start "
                                                            : "service unit corvane.service stopped ";
  return ended + std::to_string(budget.limit()) + " times within " + cv::service::seconds_text(budget.window()) +
         " — not starting it again";
}

}  // namespace cv::app
