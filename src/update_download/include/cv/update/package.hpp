#pragma once
// A package's bytes held where nothing can change them once they were read: a sealed memfd, with
// the BLAKE2b-512 digest of exactly those bytes.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "cv/core/unique_fd.hpp"

namespace cv::update_download {

// A read-only mapping of a sealed package, unmapped with the object.
class PackageMap {
 public:
  PackageMap(PackageMap&& other) noexcept;
  PackageMap& operator=(PackageMap&&) = delete;
  PackageMap(const PackageMap&) = delete;
  PackageMap& operator=(const PackageMap&) = delete;
  ~PackageMap();

  // 0, or the errno of a mapping that failed.
  int error() const { return error_; }
  std::string_view bytes() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  friend class SealedPackage;
  PackageMap(int fd, std::uint64_t size);
  void* addr_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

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
  // The bytes in place, for checks that need them whole; no copy is made.
  PackageMap map() const { return PackageMap(fd_, size_); }
  // A copy of the bytes in fresh memory; throws std::system_error when they cannot be mapped.
  std::string bytes() const;

 private:
  friend class PackageBuilder;
  SealedPackage(int fd, std::uint64_t size, const Digest& digest) : fd_(fd), size_(size), digest_(digest) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Digest digest_{};
};

// Gathers a package as its bytes come (from the network, from a cache file): each piece goes into
// the memfd, and a thread of its own hashes the memfd just behind the writer, so the digest is of
// exactly the bytes kept and is ready soon after the last piece.
class PackageBuilder {
 public:
  PackageBuilder();
  ~PackageBuilder();
  PackageBuilder(const PackageBuilder&) = delete;
  PackageBuilder& operator=(const PackageBuilder&) = delete;

  // 0 while all is well; else the errno of the first failure.
  int error() const { return error_; }
  // Appends `size` bytes; false on failure (see error()).
  bool add(const char* data, std::size_t size);
  // Appends what `fd` reads from its position on: `count` bytes (fewer is an error, EIO), or all of
  // it up to its end when `count` is none.
  bool add_from(int fd, std::optional<std::uint64_t> count);
  // The sealed package once every byte was hashed; else the errno.
  std::variant<SealedPackage, int> finish();

 private:
  using Digest = SealedPackage::Digest;
  void hash_loop();
  void stop();
  void publish(std::size_t size);
  bool read_from(int fd, std::optional<std::uint64_t> count);

  UniqueFd mem_;
  int error_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;  // bytes in the memfd, all of them whole
  bool closing_ = false;
  int hash_error_ = 0;
  Digest digest_{};
  std::thread hasher_;
};

// Copies the file at `path` into a sealed package, hashing the copy as it grows; on failure the
// errno. Later writes to the file do not reach the package.
std::variant<SealedPackage, int> read_sealed(const std::filesystem::path& path);

}  // namespace cv::update_download
