/*
 * Builds an update package in an anonymous memory file while a background thread hashes it, then
 * seals that file read-only. PackageBuilder's add, add_from and read_from append bytes and publish
 * how many were written. hash_loop, started by the constructor, reads back each published range
 * and feeds it to a generic hash. finish stops the thread, seals the file and hands it, with the
 * digest, to a SealedPackage. PackageMap gives a read-only mapping of a sealed file, and
 * read_sealed runs the whole path for a file on disk.
 */
#include "cv/update/package.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "cv/core/fs.hpp"

namespace cv::update_download {
namespace {

// 1 << 20, so buffers are 1 MiB and each sendfile request asks for at most 8 MiB.
constexpr std::size_t kPiece = 1u << 20;

// Retries reads interrupted by a signal; a 0 or any other error goes back to the caller unchanged.
ssize_t read_some(int fd, void* into, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, into, size);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// An empty package maps nothing and keeps error 0. A failed mmap stores errno in error_ and sets
// size_ to 0, so nothing is unmapped later.
PackageMap::PackageMap(int fd, std::uint64_t size) : size_(static_cast<std::size_t>(size)) {
  if (size_ == 0) return;
  void* addr = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    error_ = errno;
    size_ = 0;
    return;
  }
  addr_ = addr;
}

// The source gives up its address and size, so only the new object unmaps the region.
PackageMap::PackageMap(PackageMap&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)), error_(other.error_) {}

PackageMap::~PackageMap() {
  if (addr_) ::munmap(addr_, size_);
}

SealedPackage::SealedPackage(SealedPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), digest_(other.digest_) {}

// Closes the fd this object held before taking the other's. Self-assignment is skipped so it never
// closes the fd it is about to keep.
SealedPackage& SealedPackage::operator=(SealedPackage&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    digest_ = other.digest_;
  }
  return *this;
}

SealedPackage::~SealedPackage() {
  if (fd_ >= 0) ::close(fd_);
}

// Copies the whole mapped package into a string; a mapping error becomes a std::system_error.
std::string SealedPackage::bytes() const {
  const PackageMap mapped = map();
  if (mapped.error() != 0) throw std::system_error(mapped.error(), std::generic_category(), "mapping a sealed package");
  return std::string(mapped.bytes());
}

// Any setup failure leaves error_ nonzero, and add, add_from and finish all check it first. When
// the memfd cannot be made no hasher thread starts, which stop's joinable test covers.
PackageBuilder::PackageBuilder() {
  if (sodium_init() < 0) {
    error_ = ENOSYS;
    return;
  }
  mem_.reset(::memfd_create("update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem_.valid()) {
    error_ = errno;
    return;
  }
  try {
    hasher_ = std::thread(&PackageBuilder::hash_loop, this);
  } catch (const std::system_error& e) {
    error_ = e.code().value();
  }
}

PackageBuilder::~PackageBuilder() { stop(); }

// Setting closing_ under the mutex and then notifying wakes hash_loop even when it waits with no
// new bytes. The join makes its final digest_ and hash_error_ visible to this thread.
void PackageBuilder::stop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
}

// Hashes what the memfd holds, read back from it: the digest is of the kept bytes themselves.
void PackageBuilder::hash_loop() {
  crypto_generichash_state state;
  // The hash is unkeyed and uses the digest's own size, the same parameters verify_with uses on a
  // plain byte buffer, so both give the same digest for the same bytes.
  crypto_generichash_init(&state, nullptr, 0, digest_.size());
  std::vector<unsigned char> buffer(kPiece);
  std::uint64_t at = 0;
  for (;;) {
    std::uint64_t upto;
    bool closing;
    {
      std::unique_lock lock(mutex_);
      // upto and closing are read together under the lock. Every byte published before stop
      // therefore lies below upto on the pass that sees closing, and is hashed before the loop
      // ends.
      changed_.wait(lock, [&] { return written_ > at || closing_; });
      upto = written_;
      closing = closing_;
    }
    while (at < upto) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upto - at));
      ssize_t n;
      do n = ::pread(mem_.get(), buffer.data(), want, static_cast<off_t>(at));
      while (n < 0 && errno == EINTR);
      // A read of 0 before upto means the memfd is shorter than published, which counts as EIO.
      // Returning here skips the final hash, and finish reports hash_error_ instead.
      if (n <= 0) {
        std::lock_guard lock(mutex_);
        hash_error_ = n < 0 ? errno : EIO;
        return;
      }
      crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    if (closing) break;
  }
  crypto_generichash_final(&state, digest_.data(), digest_.size());
}

// The bytes must already be in the memfd when this is called, since the hasher may read up to the
// new written_ at once.
void PackageBuilder::publish(std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    written_ += size;
  }
  changed_.notify_one();
}

// errno may be 0 after a failed write; EIO is stored then so that error_ stays nonzero.
bool PackageBuilder::add(const char* data, std::size_t size) {
  if (error_ != 0) return false;
  if (!cv::write_all(mem_.get(), {data, size})) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  publish(size);
  return true;
}

bool PackageBuilder::add_from(int fd, std::optional<std::uint64_t> count) {
  if (error_ != 0) return false;
  std::uint64_t done = 0;
  // The kernel copies file pages into the memfd without a pass through our memory; a file it
  // cannot splice from (EINVAL) is read the ordinary way, which also names its error.
  for (;;) {
    // With no count, each round asks for 8 MiB and the loop ends only at end of file (n == 0).
    // Example: count 3 MiB gives one request for 3 MiB, after which left is 0.
    const std::uint64_t left = count ? *count - done : std::uint64_t{8} * kPiece;
    if (left == 0) break;
    const ssize_t n = ::sendfile(mem_.get(), fd, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(left, 8 * kPiece)));
    if (n < 0 && errno == EINTR) continue;
    // The fallback is taken only before any byte has moved, so read_from starts at the same file
    // offset and nothing is copied twice.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) return read_from(fd, count);
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) break;
    publish(static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  if (count && done < *count) {
    error_ = EIO;  // the file is shorter than it was a moment ago
    return false;
  }
  return true;
}

bool PackageBuilder::read_from(int fd, std::optional<std::uint64_t> count) {
  std::vector<char> buffer(kPiece);
  std::uint64_t done = 0;
  // As in add_from, no count means reading to end of file. Each chunk goes through add, so it is
  // published to the hasher.
  while (!count || done < *count) {
    const std::size_t want =
        count ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *count - done)) : buffer.size();
    const ssize_t n = read_some(fd, buffer.data(), want);
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) break;
    if (!add(buffer.data(), static_cast<std::size_t>(n))) return false;
    done += static_cast<std::uint64_t>(n);
  }
  if (count && done < *count) {
    error_ = EIO;
    return false;
  }
  return true;
}

// stop must come first, because the digest and any hash error exist only after the hasher has
// drained and joined. The seals forbid later writes, resizes or seal changes, which keeps the
// stored digest true for the bytes. Ownership of the fd moves to the SealedPackage.
std::variant<SealedPackage, int> PackageBuilder::finish() {
  stop();
  if (error_ != 0) return error_;
  if (hash_error_ != 0) return hash_error_;
  if (::fcntl(mem_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return errno;
  return SealedPackage(mem_.release(), written_, digest_);
}

// Each return gives either a sealed package or an errno value, and the file is closed when this
// returns.
std::variant<SealedPackage, int> read_sealed(const std::filesystem::path& path) {
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file.valid()) return errno;
  PackageBuilder builder;
  if (builder.error() != 0) return builder.error();
  // A read that fails is an error, never a shorter package (which would only fail its signature).
  if (!builder.add_from(file.get(), std::nullopt)) return builder.error();
  return builder.finish();
}

}  // namespace cv::update_download
