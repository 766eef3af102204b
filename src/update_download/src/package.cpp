#include "cv/update/package.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace cv::update_download {
namespace {

struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// How far the copy into the memfd has come, shared by the copying thread and the hashing one.
struct CopyProgress {
  std::mutex mutex;
  std::condition_variable advanced;
  std::uint64_t copied = 0;
  bool done = false;
  int error = 0;
};

// Kernel to kernel: the memfd's pages are filled without faulting in user memory.
void copy_file_into(int from, int to, CopyProgress& progress) {
  constexpr size_t kStep = 1u << 20;
  int error = 0;
  while (true) {
    ssize_t n = ::sendfile(to, from, nullptr, kStep);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    std::lock_guard lock(progress.mutex);
    progress.copied += static_cast<std::uint64_t>(n);
    progress.advanced.notify_one();
  }
  std::lock_guard lock(progress.mutex);
  progress.error = error;
  progress.done = true;
  progress.advanced.notify_one();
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

// The copy and the hash run side by side: copying into fresh pages and hashing each cost about as
// much as reading the file, so done one after the other a check would take half again as long as
// minisign's. The hash reads the memfd, never the file, so it covers exactly the bytes kept.
std::variant<SealedPackage, int> read_sealed(const std::filesystem::path& path) {
  if (sodium_init() < 0) return ENOSYS;
  OwnedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return errno;
  OwnedFd mem{::memfd_create("update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (mem.fd < 0) return errno;

  CopyProgress progress;
  std::thread copier;
  try {
    copier = std::thread(copy_file_into, file.fd, mem.fd, std::ref(progress));
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  crypto_generichash_state state;
  SealedPackage::Digest digest{};
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  std::vector<unsigned char> block(256u << 10);
  std::uint64_t hashed = 0;
  int error = 0;
  while (true) {
    std::uint64_t copied;
    bool done;
    {
      std::unique_lock lock(progress.mutex);
      progress.advanced.wait(lock, [&] { return progress.copied > hashed || progress.done; });
      copied = progress.copied;
      done = progress.done;
      error = progress.error;
    }
    while (hashed < copied && error == 0) {
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(block.size(), copied - hashed));
      ssize_t n = ::pread(mem.fd, block.data(), want, static_cast<off_t>(hashed));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      crypto_generichash_update(&state, block.data(), static_cast<size_t>(n));
      hashed += static_cast<std::uint64_t>(n);
    }
    if (error != 0 || (done && hashed == copied)) break;
  }
  copier.join();
  if (error != 0) return error;
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (::fcntl(mem.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return errno;
  return SealedPackage(mem.release(), hashed, digest);
}

}  // namespace cv::update_download
