#pragma once
#include <string>
#include <utility>
#include <variant>

namespace cv::local_files {

// An error text exactly as the page receives it.
struct Failure {
  std::string text;
};

// A value, or the error text the command answers instead.
template <class T>
using Result = std::variant<T, Failure>;

template <class T>
bool failed(const Result<T>& r) {
  return std::holds_alternative<Failure>(r);
}

}  // namespace cv::local_files
