#include "cv/local_files/allowlist.hpp"

namespace cv::local_files {

std::string path_key(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string key = absolute ? "/" : "";
  bool first_kept = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    // A "." counts only as the very first component of a relative path ("./a" is not "a").
    bool keep = !part.empty() && (part != "." || (pos == 0 && !absolute));
    if (keep) {
      if (!first_kept) key += '/';
      key += part;
      first_kept = false;
    }
    pos = slash + 1;
  }
  return key;
}

Allowlist::Allowlist(Clock clock) : clock_(std::move(clock)) {}

void Allowlist::clear_if_over_limit() {
  std::lock_guard lock(mutex_);
  if (entries_.size() > kAllowlistMax) entries_.clear();
}

void Allowlist::remember(std::string_view path, FileId id) {
  std::string key = path_key(path);
  auto now = clock_();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), Entry{now, id});
}

std::optional<FileId> Allowlist::admit(std::string_view path) {
  std::string key = path_key(path);
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.listed > kAllowValidity) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.id;
}

std::size_t Allowlist::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Allowlist& process_allowlist() {
  static Allowlist allow;
  return allow;
}

}  // namespace cv::local_files
