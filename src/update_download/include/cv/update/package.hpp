#pragma once
// A package's bytes held where nothing can change them once they were read: a sealed memfd, with
// the BLAKE2b-512 digest of exactly those bytes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace cv::update_download {

class SealedPackage {
 public:
  using Digest = std::array<unsigned char, 64>;

  SealedPackage(SealedPackage&& other) noexcept;
  SealedPackage& operator=(SealedPackage&& other) noexcept;
  SealedPackage(const SealedPackage&) = delete;
  SealedPackage& operator=(const SealedPackage&) = delete;
  ~SealedPackage();

  std::uint64_t size() const { return size_; }
  // The BLAKE2b-512 digest (no key) of the bytes, the hash prehashed minisign signatures sign.
  const Digest& digest() const { return digest_; }
  // Read-only: every write, growth or shrinking is refused by the kernel.
  int fd() const { return fd_; }
  // The bytes copied into fresh memory; for checks that need them whole.
  std::string bytes() const;

 private:
  friend std::variant<SealedPackage, int> read_sealed(const std::filesystem::path& path);
  SealedPackage(int fd, std::uint64_t size, const Digest& digest) : fd_(fd), size_(size), digest_(digest) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Digest digest_{};
};

// Copies the file at `path` into a sealed package, hashing the copy as it grows; on failure the
// errno. Later writes to the file do not reach the package.
std::variant<SealedPackage, int> read_sealed(const std::filesystem::path& path);

}  // namespace cv::update_download
