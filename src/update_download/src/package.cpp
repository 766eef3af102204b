#include "cv/update/package.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cv/core/fs.hpp"
#include "cv/core/unique_fd.hpp"

namespace cv::update_download {
namespace {

// A few blocks reused throughout: one thread reads each from the file and writes it into the
// memfd, the other hashes it; a block is refilled only once it was hashed. What is hashed is what
// was written, never a second read of the file.
struct Ring {
  static constexpr size_t kBlock = 128u << 10;
  static constexpr size_t kCount = 8;
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBlock * kCount);
  std::array<size_t, kCount> length{};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t filled = 0;  // blocks read and kept
  std::uint64_t hashed = 0;
  bool done = false;
  int error = 0;

  unsigned char* block(std::uint64_t i) { return bytes.data() + (i % kCount) * kBlock; }
};

void fill(int from, int to, Ring& ring) {
  int error = 0;
  for (std::uint64_t i = 0;; ++i) {
    {
      std::unique_lock lock(ring.mutex);
      ring.changed.wait(lock, [&] { return i - ring.hashed < Ring::kCount; });
    }
    unsigned char* block = ring.block(i);
    ssize_t n;
    do n = ::read(from, block, Ring::kBlock);
    while (n < 0 && errno == EINTR);
    if (n < 0) error = errno;
    if (n <= 0) break;
    if (!cv::write_all(to, {reinterpret_cast<const char*>(block), static_cast<size_t>(n)})) {
      error = errno;
      break;
    }
    {
      std::lock_guard lock(ring.mutex);
      ring.length[i % Ring::kCount] = static_cast<size_t>(n);
      ring.filled = i + 1;
    }
    ring.changed.notify_all();
  }
  {
    std::lock_guard lock(ring.mutex);
    ring.error = error;
    ring.done = true;
  }
  ring.changed.notify_all();
}

}  // namespace

SealedPackage::SealedPackage(SealedPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), digest_(other.digest_) {}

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

std::string SealedPackage::bytes() const {
  std::string out(static_cast<size_t>(size_), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "reading a sealed package");
    done += static_cast<size_t>(n);
  }
  return out;
}

// The copy and the hash run side by side: copying into fresh pages costs about half of what
// hashing does, so done one after the other a check would take half again as long as minisign's.
std::variant<SealedPackage, int> read_sealed(const std::filesystem::path& path) {
  if (sodium_init() < 0) return ENOSYS;
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file.valid()) return errno;
  UniqueFd mem{::memfd_create("update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (!mem.valid()) return errno;

  Ring ring;
  std::thread filler;
  try {
    filler = std::thread(fill, file.get(), mem.get(), std::ref(ring));
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  crypto_generichash_state state;
  SealedPackage::Digest digest{};
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  std::uint64_t size = 0;
  for (std::uint64_t i = 0;; ++i) {
    size_t n;
    {
      std::unique_lock lock(ring.mutex);
      ring.changed.wait(lock, [&] { return ring.filled > i || ring.done; });
      if (ring.filled <= i) break;
      n = ring.length[i % Ring::kCount];
    }
    crypto_generichash_update(&state, ring.block(i), n);
    size += n;
    {
      std::lock_guard lock(ring.mutex);
      ring.hashed = i + 1;
    }
    ring.changed.notify_all();
  }
  filler.join();
  if (ring.error != 0) return ring.error;
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return errno;
  return SealedPackage(mem.release(), size, digest);
}

}  // namespace cv::update_download
