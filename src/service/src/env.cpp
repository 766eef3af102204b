/*
 * Reads environment variables and the passwd and group entries of the current uid in one way for
 * every caller: a variable that is not valid UTF-8 counts as unset, and account_home takes the
 * user's home in the order systemd uses.
 */
#include "env.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "cv/core/utf8.hpp"
#include "cv/service/unit.hpp"

namespace cv::service {

namespace detail {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !cv::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string absolute_env_or(const char* name, std::string fallback) {
  auto v = env_var(name);
  // An empty or relative value, such as "~/x", gives `fallback`.
  return v && !v->empty() && v->front() == '/' ? *v : fallback;
}

Account account() {
  Account a;
  std::uint32_t id = uid();
  if (struct passwd* pw = ::getpwuid(id)) {
    a.name = pw->pw_name;
    a.dir = pw->pw_dir;
    a.shell = pw->pw_shell;
    a.gid = pw->pw_gid;
    if (struct group* gr = ::getgrgid(pw->pw_gid)) a.group = gr->gr_name;
    else a.group = std::to_string(pw->pw_gid);
  } else {
    // Without a passwd entry the folder and shell stay empty, so account_home falls back to ".".
    a.name = std::to_string(id);
    a.gid = static_cast<std::uint32_t>(::getgid());
    a.group = std::to_string(a.gid);
  }
  return a;
}

}  // namespace detail

// As systemd takes it for a user's units: an absolute HOME, else the passwd entry's.
fs::path account_home() {
  std::string dir = detail::absolute_env_or("HOME", "");
  if (dir.empty()) dir = detail::account().dir;
  return dir.empty() ? fs::path(".") : fs::path(dir);
}

}  // namespace cv::service
