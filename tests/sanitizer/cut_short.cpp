// A gtest program of ours. Built with the stage's flags, "Cut.EndsInAReport" trips a check that ends the
// process at its report, so gtest never prints its summary; "Cut.RunsToItsEnd" ends as usual.
#include <gtest/gtest.h>

#include <climits>

namespace {

volatile int big = INT_MAX;

TEST(Cut, EndsInAReport) {
  int n = big;
  n += 1;  // signed overflow: the report ends the process with the stage's exit code 0
  EXPECT_EQ(n, 0) << "never reached";
}

TEST(Cut, RunsToItsEnd) { EXPECT_EQ(big, INT_MAX); }

}  // namespace
