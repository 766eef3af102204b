#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cv::local_files {

inline constexpr std::size_t kAllowlistMax = 4096;
inline constexpr std::chrono::seconds kAllowValidity{600};

// Which file a scan listed: a read must find the same one at that path.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What a listed text stands for: the file the scan saw and the path, as walked, that reaches it.
struct Listed {
  FileId id;
  std::string path;
};

// The path form used as the key: repeated and trailing "/" and "." components (other than a
// leading one) make no difference; ".." and links are left alone.
std::string path_key(std::string_view path);

// Paths a recent scan listed, each with the moment it was listed. They are kept under the text the
// page was given (invalid UTF-8 as U+FFFD), so that text reads the file the scan saw; a text that
// stands for two different files reads neither. One lock, held only for work on the map.
class Allowlist {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Allowlist(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Start of a scan: more than kAllowlistMax entries drops them all.
  void clear_if_over_limit();

  // Lists (or lists again, renewing the moment of) a path.
  void remember(std::string_view path, FileId id);

  // The listed file when the path was listed no more than kAllowValidity ago (the moment is not
  // renewed). An expired entry is removed; none means refused.
  std::optional<Listed> admit(std::string_view path);

  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point listed;
    Listed file;
    std::string bytes_key;   // path_key of file.path
    bool ambiguous = false;  // names of two different files were listed as this text
  };
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The one allowlist of the process, shared by every window's scans and reads.
Allowlist& process_allowlist();

}  // namespace cv::local_files
