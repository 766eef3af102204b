#pragma once
// Signature check of update packages (minisign format, Ed25519 via libsodium).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cv/update/package.hpp"

namespace cv::update_download {

// The request for one update package. `version` is also the stem of the cache file names;
// `signature` and `pubkey` are standard base64 of a minisign signature file and public-key file.
struct PackageSpec {
  std::string version;
  std::string url;
  std::string signature;
  std::string pubkey;
};

// An error text meant for the page.
struct Err {
  std::string text;
};

// Either a value or an error text.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Err> v_;
};

// Strict standard base64 (canonical padding, zero trailing bits), surrounding white space
// stripped; the decoded bytes must be UTF-8. Errors: "base64 解码失败：..." / "不是 UTF-8 文本：...".
Result<std::string> base64_to_string(std::string_view text);

// Plain strict base64 decoding without the UTF-8 requirement; on failure the decoder's own
// description ("Invalid padding", ...).
Result<std::string> base64_decode_strict(std::string_view text);

// Describes the first UTF-8 fault of `bytes`, or nothing when the bytes are valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// Checks `package` against the signature and key that the package request carries. Nothing when genuine; otherwise the error
// text, after removing "{version}.part" and "{version}.ready" from `cache_dir`.
std::optional<std::string> verify(std::string_view package, const std::filesystem::path& cache_dir,
                                  const PackageSpec& spec);
std::optional<std::string> verify(const SealedPackage& package, const std::filesystem::path& cache_dir,
                                  const PackageSpec& spec);

// The check alone, with the minisign fault description on failure (no file is touched).
// `stage` tells which step failed so callers can prefix the right text.
enum class MinisignStage { key, signature, verify };
struct MinisignFault {
  MinisignStage stage;
  std::string text;  // complete error text as verify() reports it
};
std::optional<MinisignFault> check_signature(std::string_view package, std::string_view pubkey_b64,
                                             std::string_view signature_b64);

}  // namespace cv::update_download
