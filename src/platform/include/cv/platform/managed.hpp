#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

// Managed states: one value per type, owned by the application and shared by reference with every
// command and handler. The first registration of a type wins; a later one is dropped.
namespace cv::platform {

class StateRegistry {
 public:
  // Registers the value; false (value dropped) when a value of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered value of that type, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// The application's registry.
StateRegistry& states();

template <class T>
bool manage(std::shared_ptr<T> value) {
  return states().manage<T>(std::move(value));
}

template <class T>
std::shared_ptr<T> state() {
  return states().get<T>();
}

}  // namespace cv::platform
