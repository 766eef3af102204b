#pragma once
// The update cache: resumable download of one package version into "{version}.part", verified
// and kept as "{version}.ready".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cv/update/http.hpp"
#include "cv/update/package.hpp"
#include "cv/core/semver.hpp"
#include "cv/update/verify.hpp"

namespace cv::update_download {

// Called with the bytes in the partial file so far and the total when the server gave one.
using ProgressFn = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Downloads (or reuses) the package of `spec.version` into `cache_dir` and answers its bytes, as
// they were checked, once the signature verified, else the error text for the page. Fetches of one cache folder run one
// after the other.
Result<SealedPackage> fetch(const std::filesystem::path& cache_dir, const PackageSpec& spec, const ProgressFn& progress,
                          const NetLimits& limits = {});

// Bytes of a "{version}.ready" that verifies again; a failing one is removed.
std::optional<SealedPackage> take_ready(const std::filesystem::path& cache_dir, const PackageSpec& spec);

// Size of "{version}.ready", else of "{version}.part", else 0.
std::uint64_t cached_bytes(const std::filesystem::path& cache_dir, const std::string& version);

// Removes the ".part"/".ready" files of every other version.
void prune_other_versions(const std::filesystem::path& cache_dir, const std::string& version);

// One attempt; `discard_partial` is set when the partial file must go before the next attempt.
struct AttemptError {
  std::string text;
  bool discard_partial = false;
};
// On success the partial file's bytes, read back once it was synced.
std::variant<SealedPackage, AttemptError> download_once(const std::string& url, const std::filesystem::path& part,
                                                      const ProgressFn& progress, const NetLimits& limits);

}  // namespace cv::update_download
