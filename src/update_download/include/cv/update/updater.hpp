#pragma once
// The updater component: reads the release manifest, compares it with the running version and
// installs verified package bytes (the AppImage the program runs from).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv/core/json.hpp"
#include "cv/update/http.hpp"
#include "cv/update/package.hpp"
#include "cv/update/verify.hpp"

namespace cv::updater {

using update_download::Result;

// An offered release.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

enum class CheckErrorKind {
  other,
  missing_platform,   // `keys` holds the one key looked up
  missing_platforms,  // `keys` holds the fallback keys tried, in order
};

struct CheckError {
  CheckErrorKind kind = CheckErrorKind::other;
  std::string text;  // display text
  std::vector<std::string> keys;
};

struct NoUpdate {};
using CheckOutcome = std::variant<NoUpdate, UpdateOffer, CheckError>;

// The platform keys to look up, in order: ["linux-<arch>-appimage", "linux-<arch>"] when running
// from an AppImage, else ["linux-<arch>"].
std::vector<std::string> platform_keys(bool appimage, std::string_view arch);

// The kernel's machine name ("x86_64", "aarch64").
std::string machine_arch();

// The manifest's format needs a few KiB; a body past this many bytes is refused, not collected.
inline constexpr std::size_t kManifestCap = 1024 * 1024;
inline constexpr std::string_view kManifestTooLarge = "检查更新失败：更新清单超过 1 MiB";

// Decides on a manifest text: none unless its version is strictly greater than `current`.
CheckOutcome evaluate_manifest(std::string_view text, std::string_view current, const std::vector<std::string>& keys);

struct Updater {
  std::string endpoint;
  std::string current_version;
  update_download::NetLimits limits;

  // Fetches the manifest and evaluates it for this machine.
  CheckOutcome check() const;
};

// Sets the updater up from the configuration's "updater" plugin entry and the running version.
Result<Updater> build_updater(const Json& updater_entry, std::string current_version,
                              const update_download::NetLimits& limits = {});

// Installs a checked package over the AppImage named by APPIMAGE: written beside it, given its mode,
// synced, then renamed over it (the running file is never written into). Answers the installed
// file's path.
Result<std::filesystem::path> install(const update_download::SealedPackage& package);

// Runs `exit_steps_and_release` (exit steps, single-instance name released), then replaces this
// process with `exe`, keeping the arguments and environment. Returns only when exec failed; the
// error text is returned then.
std::string restart_into(const std::filesystem::path& exe, const std::function<void()>& exit_steps_and_release);

}  // namespace cv::updater
