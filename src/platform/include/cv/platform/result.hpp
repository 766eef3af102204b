#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace cv::platform {

// A value, or the error text of a window-layer operation that failed.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result fail(std::string error) { return Result(Err{std::move(error)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  // The value, or `fallback` when the operation failed.
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }
  // Empty text when the operation succeeded.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).text;
  }

 private:
  struct Err {
    std::string text;
  };
  explicit Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}
  std::variant<T, Err> v_;
};

// Success without a value.
struct Done {};
using Status = Result<Done>;
inline Status ok_status() { return Status(Done{}); }

}  // namespace cv::platform
