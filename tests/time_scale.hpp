#pragma once
// Waits in tests are deadlines for a hang, never timings. CV_TEST_TIME_SCALE stretches every one of
// them by one factor, so a slow build (the sanitizer stage sets it) or a busy machine does not fail a
// correct tree; a factor below 1 is read as 1.
#include <chrono>
#include <cstdlib>

namespace test_time {

inline double scale() {
  static const double factor = [] {
    const char* text = std::getenv("CV_TEST_TIME_SCALE");
    double f = text ? std::strtod(text, nullptr) : 1.0;
    return f > 1.0 ? f : 1.0;
  }();
  return factor;
}

// The deadline d, stretched by the scale.
template <class Rep, class Period>
std::chrono::milliseconds deadline(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(d) * scale());
}

}  // namespace test_time
