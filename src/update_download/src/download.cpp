#include "cv/update/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "cv/core/quote.hpp"
#include "cv/core/unique_fd.hpp"
#include "dir_closer.hpp"
#include "cv/core/utf8.hpp"

namespace cv::update_download {
namespace fs = std::filesystem;

namespace {

// Fetches that share a cache folder run one after the other: two downloads appending to the same
// "{version}.part", or one pruning the other's file, would corrupt the cache.
std::mutex& folder_mutex(const fs::path& dir) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(dir, ec);
  if (ec) key = fs::absolute(dir, ec);
  std::lock_guard lock(guard);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// State of one attempt, shared with libcurl's callbacks.
struct Attempt {
  const fs::path* part = nullptr;
  const ProgressFn* progress = nullptr;
  CURL* handle = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> total;
  std::map<std::string, std::string> headers;  // lower-case names of the current response
  ResponseCodings codings;
  bool decided = false;                        // the final response's headers were handled
  std::optional<AttemptError> failure;         // our own reason to stop the transfer
  UniqueFd file;
  std::uint64_t handed_to_disk = 0;  // the file's bytes before this were given to the disk
  // The package as it arrives, copied and hashed along the way: once the last byte is in, only
  // the seal is left to do.
  std::unique_ptr<PackageBuilder> package;

  void report() {
    if (!progress || !*progress) return;
    try {
      (*progress)(count, total);
    } catch (...) {
      // A failing progress report must not break the download.
    }
  }

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }

  // Acts on the status of the final response: refuse it, or open the partial file.
  bool decide() {
    decided = true;
    long status = 0;
    curl_lib().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 416) {
      failure = AttemptError{"续传起点无效，将重新下载", true};
      return false;
    }
    if (status < 200 || status > 299) {
      failure = AttemptError{"下载失败：HTTP " + status_text(status), false};
      return false;
    }
    // A body in a transfer coding the client leaves in place (gzip, say) would reach the file as
    // something else than the package's bytes, or as nothing.
    if (!codings.transfer().empty()) {
      failure = AttemptError{"下载失败：不支持的传输编码 " + join_codings(codings.transfer()), false};
      return false;
    }
    // No coding was asked for (see download_once): a coded body is not the signed bytes, and would
    // only fail the signature check.
    if (!codings.content().empty()) {
      failure = AttemptError{"下载失败：服务器以未请求的内容编码 " + join_codings(codings.content()) + " 发送了安装包",
                             false};
      return false;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (status == 206 && offset > 0) {
      count = offset;
      if (auto v = header("content-range")) total = content_range_total(*v);
      flags |= O_APPEND;
    } else {
      count = 0;
      if (auto v = header("content-length")) total = header_number(*v);
      flags |= O_TRUNC;
    }
    file.reset(::open(part->c_str(), flags, 0666));
    if (!file.valid()) {
      failure = AttemptError{"无法写入临时文件：" + os_error(errno), false};
      return false;
    }
    handed_to_disk = count;
    if (!start_package(flags & O_APPEND)) return false;
    report();
    return true;
  }

  // A package is kept only once it is on disk. Pages handed to the disk as the body arrives leave
  // the final fsync the last few MiB to wait for, not the whole file. Only a head start: an error
  // here shows again at that fsync, which decides.
  void hand_to_disk() {
    constexpr std::uint64_t kStep = 8u << 20;
    if (count - handed_to_disk < kStep) return;
    (void)::sync_file_range(file.get(), static_cast<off_t>(handed_to_disk), static_cast<off_t>(count - handed_to_disk),
                            SYNC_FILE_RANGE_WRITE);
    handed_to_disk = count;
  }

  // A resumed package begins with what the partial file holds: that much is read back from it.
  bool start_package(bool resumed) {
    package = std::make_unique<PackageBuilder>();
    if (resumed && package->error() == 0) {
      UniqueFd kept{::open(part->c_str(), O_RDONLY | O_CLOEXEC)};
      if (!kept.valid()) {
        failure = AttemptError{"读取临时文件失败：" + os_error(errno), false};
        return false;
      }
      package->add_from(kept.get(), offset);
    }
    if (package->error() != 0) {
      failure = AttemptError{"读取临时文件失败：" + os_error(package->error()), false};
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t len = size * n;
  try {
    std::string_view line(data, len);
    a->codings.take(line);
    if (line.substr(0, 5) == "HTTP/") {
      a->headers.clear();
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      if (a->decided) return len;
      long status = 0;
      curl_lib().easy_getinfo(a->handle, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) return len;
      // libcurl follows a redirect itself; its body is not ours.
      if (status >= 300 && status < 400 && a->headers.count("location")) return len;
      return a->decide() ? len : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    a->headers.emplace(std::move(name), std::string(value));
    return len;
  } catch (...) {
    a->failure = AttemptError{"下载请求失败：internal error", false};
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t len = size * n;
  if (!a->decided && !a->decide()) return 0;
  if (a->failure) return 0;
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(a->file.get(), data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      a->failure = AttemptError{"写入临时文件失败：" + (w == 0 ? std::string("failed to write whole buffer") : os_error(errno)),
                                false};
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  if (!a->package->add(data, len)) {
    a->failure = AttemptError{"读取临时文件失败：" + os_error(a->package->error()), false};
    return 0;
  }
  a->count += len;
  a->hand_to_disk();
  a->report();
  return len;
}

}  // namespace

std::variant<SealedPackage, AttemptError> download_once(const std::string& url, const fs::path& part,
                                                      const ProgressFn& progress, const NetLimits& limits) {
  Attempt a;
  a.part = &part;
  a.progress = &progress;
  struct stat st {};
  if (::stat(part.c_str(), &st) == 0) a.offset = static_cast<std::uint64_t>(st.st_size);

  CurlClient client;
  if (auto err = make_client(client, url, limits)) return AttemptError{"HTTP 客户端创建失败：" + *err, false};
  CURL* h = client.handle.get();
  a.handle = h;
  // No content coding is asked for (no Accept-Encoding, nothing decoded): a resumed Range, the
  // Content-Length and Content-Range totals and the partial file must all count the same bytes,
  // the ones the signature covers. A coded body's ranges and lengths count its coded bytes, which
  // cannot be appended to a decoded file. The package is compressed already anyway.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> extra(nullptr, curl_lib().slist_free_all);
  if (a.offset > 0) {
    std::string range = "Range: bytes=" + std::to_string(a.offset) + "-";
    extra.reset(curl_lib().slist_append(nullptr, range.c_str()));
    curl_lib().easy_setopt(h, CURLOPT_HTTPHEADER, extra.get());
  }
  curl_lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_lib().easy_setopt(h, CURLOPT_HEADERDATA, &a);
  curl_lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_lib().easy_setopt(h, CURLOPT_WRITEDATA, &a);

  CURLcode rc = curl_lib().easy_perform(h);
  if (a.failure) return *a.failure;
  // A connection that closes before the body's own framing is complete is a broken-off body, not
  // a whole package: the bytes that did arrive stay for resuming. Short of a known total, the
  // completeness test below names the counts; without a total (a chunked body cut before its
  // last chunk) nothing else would notice, and the truncated file would go to the signature
  // check and be thrown away.
  bool short_of_total = rc == CURLE_PARTIAL_FILE && a.decided && a.total && a.count < *a.total;
  if (rc != CURLE_OK && !short_of_total) {
    if (a.decided) return AttemptError{"下载中断：" + curl_error_text(rc, client), false};
    return AttemptError{"下载请求失败：" + curl_error_text(rc, client), false};
  }
  if (!a.decided && !a.decide()) return *a.failure;

  if (::fsync(a.file.get()) != 0) return AttemptError{"落盘失败：" + os_error(errno), false};
  if (a.file.close_checked() != 0) return AttemptError{"落盘失败：" + os_error(errno), false};

  if (a.total && a.count < *a.total) {
    return AttemptError{"下载不完整（" + std::to_string(a.count) + "/" + std::to_string(*a.total) + " 字节），下次继续",
                        false};
  }
  auto sealed = a.package->finish();
  if (auto* err = std::get_if<int>(&sealed)) return AttemptError{"读取临时文件失败：" + os_error(*err), false};
  return std::get<SealedPackage>(std::move(sealed));
}

std::optional<SealedPackage> take_ready(const fs::path& cache_dir, const PackageSpec& spec) {
  const fs::path ready = cache_dir / (spec.version + ".ready");
  auto read = read_sealed(ready);
  auto* package = std::get_if<SealedPackage>(&read);
  if (!package) return std::nullopt;
  if (verify(*package, cache_dir, spec)) {
    ::unlink(ready.c_str());
    return std::nullopt;
  }
  return std::move(*package);
}

std::uint64_t cached_bytes(const fs::path& cache_dir, const std::string& version) {
  struct stat st {};
  if (::stat((cache_dir / (version + ".ready")).c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
  if (::stat((cache_dir / (version + ".part")).c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
  return 0;
}

void prune_other_versions(const fs::path& cache_dir, const std::string& version) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(cache_dir.c_str()));
  if (!dir) return;
  const std::string keep = version + ".";
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (!valid_utf8(name)) continue;
    if (!ends_with(name, ".part") && !ends_with(name, ".ready")) continue;
    if (name.substr(0, keep.size()) == keep) continue;
    ::unlinkat(dirfd(dir.get()), e->d_name, 0);  // folders are left alone: unlink refuses them
  }
}

Result<SealedPackage> fetch(const fs::path& cache_dir, const PackageSpec& spec, const ProgressFn& progress,
                          const NetLimits& limits) {
  // The version becomes a file name; one that could name a path elsewhere is refused outright.
  if (!cv::parse_semver(spec.version)) return Err{"更新版本号无效：" + cv::quoted(spec.version)};
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return Err{"创建更新缓存目录失败：" + os_error(ec.value())};

  std::lock_guard serial(folder_mutex(cache_dir));
  prune_other_versions(cache_dir, spec.version);
  if (auto package = take_ready(cache_dir, spec)) {
    if (progress) progress(package->size(), package->size());
    return std::move(*package);
  }
  const fs::path part = cache_dir / (spec.version + ".part");
  std::string last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = download_once(spec.url, part, progress, limits);
    if (auto* err = std::get_if<AttemptError>(&got)) {
      last_error = err->text;
      if (err->discard_partial) ::unlink(part.c_str());
      continue;
    }
    auto& package = std::get<SealedPackage>(got);
    if (auto bad = verify(package, cache_dir, spec)) {
      last_error = *bad;
      continue;
    }
    const fs::path ready = cache_dir / (spec.version + ".ready");
    if (::rename(part.c_str(), ready.c_str()) != 0) ::unlink(part.c_str());
    return std::move(package);
  }
  return Err{last_error};
}

}  // namespace cv::update_download
