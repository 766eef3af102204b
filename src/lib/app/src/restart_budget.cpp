#include "cv/app/restart_budget.hpp"

namespace cv::app {

bool RestartBudget::note_end(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= window_) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < limit_;
}

}  // namespace cv::app
