// The process environment and the user's account, read one way everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cv::service::detail {

// The variable's value; none when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);
// The variable when it holds an absolute path, else `fallback` (systemd's rule for HOME, XDG_*).
std::string absolute_env_or(const char* name, std::string fallback);

// The passwd entry of our uid; the numeric ids when there is none.
struct Account {
  std::string name, dir, shell, group;
  std::uint32_t gid = 0;
};
Account account();

}  // namespace cv::service::detail
