#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cv/app/restart_budget.hpp"

namespace {

using cv::app::RestartBudget;
using namespace std::chrono_literals;

// Ends of the server child at these seconds: which of them may be restarted.
TEST(RestartBudget, ThirdEndWithinAMinuteIsNotRestarted) {
  struct Case {
    std::string name;
    std::vector<int> ends_at;
    std::vector<bool> restarted;
  };
  const Case cases[] = {
      {"one end", {0}, {true}},
      {"three quick ends", {0, 1, 2}, {true, true, false}},
      {"third just inside the minute", {0, 30, 59}, {true, true, false}},
      {"third exactly a minute after the first", {0, 30, 60}, {true, true, true}},
      {"ends spread out", {0, 40, 80, 120, 160}, {true, true, true, true, true}},
      {"a quiet minute forgives", {0, 1, 100, 101}, {true, true, true, true}},
      {"the loop goes on after a refusal", {0, 1, 2, 3}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    RestartBudget budget;
    const RestartBudget::Clock::time_point t0{};
    std::vector<bool> got;
    for (int s : c.ends_at) got.push_back(budget.note_end(t0 + std::chrono::seconds(s)));
    EXPECT_EQ(got, c.restarted) << c.name;
  }
}

// The child and the unit share one budget; the line names what is left stopped.
TEST(RestartBudget, SpentLineNamesWhatStaysStopped) {
  const RestartBudget budget;
  EXPECT_EQ(cv::app::budget_spent_line(cv::app::Restarted::server_child, budget),
            "server child ended or failed to start 3 times within 60.0 s — not starting it again");
  EXPECT_EQ(cv::app::budget_spent_line(cv::app::Restarted::service_unit, budget),
            "service unit corvane.service stopped 3 times within 60.0 s — not starting it again");
}

}  // namespace
