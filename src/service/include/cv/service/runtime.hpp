// The sidecar that ships beside the shell and the private runtime copy of it
// that a unit written by the shell runs ("runtime" in the data directory).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cv/service/unit.hpp"

namespace cv::service {

// The application's resource directory; written once by the setup hook.
class ResourceDirSlot {
 public:
  // False (and the old value kept) when the slot was already set.
  bool set(fs::path dir);
  std::optional<fs::path> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<fs::path> value_;
};
extern ResourceDirSlot RESOURCE_DIR;

inline constexpr std::string_view kShellVersion = "0.3.23";

struct SidecarPaths {
  fs::path node;
  fs::path entry;
};

SidecarPaths sidecar_paths();
Status refresh_runtime(const fs::path& runtime, std::string_view workspace, const fs::path& node,
                       const fs::path& entry);
// 0 on success, else the errno of the first failure.
int copy_dir(const fs::path& from, const fs::path& to);
Status write_runtime_env(const fs::path& runtime, std::string_view workspace, const fs::path& data_dir);
std::string sidecar_stamp(const fs::path& node, const fs::path& entry);

// 64 lowercase hex digits: two random version-4 UUIDs in simple form.
std::string new_key();
// The launcher script "corvane" (exact bytes).
std::string_view launcher_text();
// "NAME='value'" lines of "desktop.env".
std::string runtime_env_text(std::string_view workspace, const fs::path& data_dir, std::string_view seed_key);
// Single-quotes a value for a POSIX shell: every ' becomes '\''.
std::string shell_single_quote(std::string_view value);

}  // namespace cv::service
