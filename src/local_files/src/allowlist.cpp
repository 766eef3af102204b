#include "cv/local_files/allowlist.hpp"

#include "cv/core/utf8.hpp"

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
  // Slashes and dots are ASCII, so the key of the text is the text of the key.
  std::string key = path_key(lossy_utf8(path));
  Entry fresh{clock_(), Listed{id, std::string(path)}, path_key(path)};
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), std::move(fresh));
    return;
  }
  Entry& e = it->second;
  bool live = fresh.listed - e.listed <= kAllowValidity;
  // Two names that became the same text: the page cannot say which one it means.
  bool other_file = e.bytes_key != fresh.bytes_key && e.file.id != id;
  fresh.ambiguous = live && (e.ambiguous || other_file);
  e = std::move(fresh);
}

std::optional<Listed> Allowlist::admit(std::string_view path) {
  std::string key = path_key(lossy_utf8(path));
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.listed > kAllowValidity) {
    entries_.erase(it);
    return std::nullopt;
  }
  if (it->second.ambiguous) return std::nullopt;
  return it->second.file;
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
