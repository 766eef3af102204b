#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "cv/core/unique_fd.hpp"
#include "cv/core/utf8.hpp"
#include "cv/local_files/scan.hpp"

namespace cv::local_files {
namespace {

// Directories deeper than this below the pasted item give their descriptor up while a subfolder is
// walked and take it back through "..", so a tree of any depth needs only a few descriptors.
constexpr std::size_t kOpenDepth = 32;

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// All entries but "." and "..", in ascending byte order. A read error keeps what came before it.
std::vector<Entry> list_entries(int dir_fd) {
  std::vector<Entry> entries;
  alignas(8) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back(Entry{std::string(name), d->d_type});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

struct Frame {
  UniqueFd fd;  // invalid while a subfolder holds the walk (deep levels) or when it could not be regained
  FileId id;
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::size_t abs_len = 0;
  std::size_t rel_len = 0;
  std::size_t files_before = 0;
  std::uint64_t skipped_before = 0;
};

class Walker {
 public:
  Walker(LocalScan& out, Allowlist& allow) : out_(out), allow_(allow) {}

  void file(std::string_view abs, std::string_view rel, const struct stat& st) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxFileSize || out_.files.size() >= kMaxScanFiles) {
      ++out_.skipped;
      return;
    }
    allow_.remember(abs, id_of(st));
    out_.files.push_back(ScannedFile{std::string(rel), lossy_utf8(abs), size});
  }

  void tree(UniqueFd root, const struct stat& root_st, std::string abs, std::string rel) {
    abs_ = std::move(abs);
    rel_ = std::move(rel);
    push(std::move(root), id_of(root_st));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        finish();
        continue;
      }
      const Entry& e = f.entries[f.next++];
      if (e.type != DT_REG && e.type != DT_DIR && e.type != DT_UNKNOWN) continue;  // links and the like
      abs_.resize(f.abs_len);
      if (abs_.empty() || abs_.back() != '/') abs_ += '/';
      abs_ += e.name;
      rel_.resize(f.rel_len);
      rel_ += '/';
      rel_ += lossy_utf8(e.name);
      entry(stack_.size() - 1, e);
    }
  }

 private:
  void push(UniqueFd fd, FileId id) {
    Frame f;
    f.entries = list_entries(fd.get());
    f.fd = std::move(fd);
    f.id = id;
    f.abs_len = abs_.size();
    f.rel_len = rel_.size();
    f.files_before = out_.files.size();
    f.skipped_before = out_.skipped;
    stack_.push_back(std::move(f));
  }

  void entry(std::size_t depth, const Entry& e) {
    Frame& f = stack_[depth];
    if (!f.fd.valid()) return;  // the folder was lost during the walk: its entries cannot be read
    // Metadata first, never the listing's type: in a folder that can be listed but not entered
    // no entry can be examined, and what cannot be examined is recorded nowhere.
    struct stat st;
    if (::fstatat(f.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode)) {
      file(abs_, rel_, st);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    UniqueFd child(::openat(f.fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      // Swapped for a link or a file since the stat: not a folder any more.
      if (errno == ELOOP || errno == ENOTDIR) return;
      out_.dirs.push_back(rel_);  // a folder that cannot be opened counts as empty
      return;
    }
    struct stat cst;
    if (::fstat(child.get(), &cst) != 0) return;
    if (depth + 1 >= kOpenDepth) f.fd.reset();
    push(std::move(child), id_of(cst));
  }

  void finish() {
    Frame& f = stack_.back();
    rel_.resize(f.rel_len);
    if (out_.files.size() == f.files_before && out_.skipped == f.skipped_before) out_.dirs.push_back(rel_);
    if (stack_.size() >= 2) {
      Frame& parent = stack_[stack_.size() - 2];
      if (!parent.fd.valid()) regain(parent, f.fd.get());
    }
    stack_.pop_back();
  }

  // Takes the parent's descriptor back through "..", but only when it still is the same folder.
  static void regain(Frame& parent, int child_fd) {
    if (child_fd < 0) return;
    UniqueFd up(::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (up.valid() && ::fstat(up.get(), &st) == 0 && id_of(st) == parent.id) parent.fd = std::move(up);
  }

  LocalScan& out_;
  Allowlist& allow_;
  std::vector<Frame> stack_;
  std::string abs_;
  std::string rel_;
};

// The pasted item's name: its last component, passing over trailing "/" and ".". None for "/",
// "", "." or a path ending in "..".
std::optional<std::string_view> item_name(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (last.empty() || last == ".") {
      path = rest;
      continue;
    }
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

// The path without trailing "/" and "." components, to see whether the item itself is a link:
// a trailing "/" would make the system follow it.
std::string_view without_trailing(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || (path.size() >= 2 && path.substr(path.size() - 2) == "/.")) {
      path.remove_suffix(1);
    } else {
      return path;
    }
  }
}

}  // namespace

void walk(std::string_view path, std::string_view rel, LocalScan& out, Allowlist& allow) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return;
  std::string_view stem = without_trailing(path);
  struct stat st;
  if (stem.size() != path.size() && !stem.empty()) {
    if (::lstat(std::string(stem).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  }
  if (::lstat(p.c_str(), &st) != 0) return;
  Walker walker(out, allow);
  if (S_ISREG(st.st_mode)) {
    walker.file(p, rel, st);
  } else if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno != ELOOP && errno != ENOTDIR) out.dirs.emplace_back(rel);  // cannot be opened: empty
      return;
    }
    struct stat fst;
    if (::fstat(fd.get(), &fst) != 0 || id_of(fst) != id_of(st)) return;  // swapped since the lstat
    walker.tree(std::move(fd), st, std::move(p), std::string(rel));
  }
}

LocalScan scan(const std::vector<std::string>& paths, Allowlist& allow) {
  allow.clear_if_over_limit();
  LocalScan out;
  for (const std::string& path : paths) {
    auto name = item_name(path);
    if (!name) continue;
    walk(path, lossy_utf8(*name), out, allow);
  }
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; });
  std::stable_sort(out.dirs.begin(), out.dirs.end());
  return out;
}

Json to_json(const LocalScan& scan) {
  Json files = Json::array();
  for (const ScannedFile& f : scan.files) {
    Json j = Json::object();
    j["path"] = f.path;
    j["abs"] = f.abs;
    j["size"] = f.size;
    files.push_back(std::move(j));
  }
  Json out = Json::object();
  out["files"] = std::move(files);
  out["dirs"] = scan.dirs;
  out["skipped"] = scan.skipped;
  return out;
}

}  // namespace cv::local_files
