/*
 * Checks a remote manifest for a newer version and installs a downloaded package over the file
 * named by APPIMAGE. build_updater takes the first configured endpoint. Updater::check fetches the
 * manifest under a size cap and a deadline. evaluate_manifest then compares versions and takes the
 * first platform entry that matches the keys from platform_keys. install writes a sealed package
 * to a temporary file beside the target and renames it over the target, and restart_into execs the
 * new file with the process's original arguments.
 */
#include "cv/update/updater.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "cv/core/fs.hpp"
#include "cv/core/process.hpp"
#include "cv/core/quote.hpp"
#include "cv/core/semver.hpp"
#include "manifest_body.hpp"

namespace cv::updater {
namespace fs = std::filesystem;

namespace {

// Example: {"a", "b"} gives "a, b"; an empty list gives "".
std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i];
  return out;
}

CheckError format_error(std::string detail) { return CheckError{CheckErrorKind::other, "更新清单格式无效：" + detail, {}}; }

// Returning less than size * n makes curl abort the transfer with a write error. That is how
// ManifestBody refusing more bytes stops the download.
size_t collect(char* data, size_t size, size_t n, void* user) {
  return static_cast<ManifestBody*>(user)->add(data, size * n) ? size * n : 0;
}

size_t collect_header(char* data, size_t size, size_t n, void* user) {
  static_cast<ManifestBody*>(user)->header(std::string_view(data, size * n));
  return size * n;
}

update_download::Err install_error(std::string_view what, int err) {
  return {"安装更新失败：" + std::string(what) + "：" + os_error(err)};
}

// Writes the package into `fd` straight from its sealed memory, without a copy in user memory.
bool copy_package(const update_download::SealedPackage& package, int fd) {
  // The explicit offset makes sendfile read from position at and advance it, leaving the package
  // fd's own offset unchanged. A return of 0 before the full size means the source ended early,
  // reported as EIO.
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < package.size()) {
    ssize_t n = ::sendfile(fd, package.fd(), &at, static_cast<size_t>(package.size() - static_cast<std::uint64_t>(at)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

}  // namespace

// Keys are tried in order and the first present entry wins. Example: appimage with arch "x86_64"
// gives {"linux-x86_64-appimage", "linux-x86_64"}; otherwise only "linux-x86_64".
std::vector<std::string> platform_keys(bool appimage, std::string_view arch) {
  const std::string plain = "linux-" + std::string(arch);
  if (appimage) return {plain + "-appimage", plain};
  return {plain};
}

// Returns the kernel's machine name, or "unknown" when uname fails.
std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// Checks run in this order: JSON object, string version, both versions valid, notes absent, null
// or text, and only then the version comparison. An offer that is not newer returns NoUpdate
// before platforms is read, so such a manifest needs no platform entries at all.
CheckOutcome evaluate_manifest(std::string_view text, std::string_view current, const std::vector<std::string>& keys) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return format_error("不是 JSON 对象");
  const Json& m = *parsed;
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return format_error("缺少 version");
  const std::string offered = version->get<std::string>();
  // The version names cache files later on; only a strict version text is taken.
  auto offered_v = parse_semver(offered);
  if (!offered_v) return CheckError{CheckErrorKind::other, "更新清单版本号无效：" + cv::quoted(offered), {}};
  auto current_v = parse_semver(current);
  if (!current_v) return CheckError{CheckErrorKind::other, "当前版本号无效：" + cv::quoted(current), {}};
  std::optional<std::string> notes;
  if (auto n = m.find("notes"); n != m.end() && !n->is_null()) {
    if (!n->is_string()) return format_error("notes 不是文本");
    notes = n->get<std::string>();
  }
  if (compare_semver(*offered_v, *current_v) <= 0) return NoUpdate{};

  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return format_error("缺少 platforms");
  // A key with no entry falls through to the next key. An entry that is present but malformed is
  // an error at once, not a reason to try the next key.
  for (const auto& key : keys) {
    auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    if (!entry->is_object()) return format_error("平台条目 " + key + " 不是对象");
    auto url = entry->find("url");
    auto sig = entry->find("signature");
    if (url == entry->end() || !url->is_string()) return format_error("平台条目 " + key + " 缺少 url");
    if (sig == entry->end() || !sig->is_string()) return format_error("平台条目 " + key + " 缺少 signature");
    return UpdateOffer{offered, notes, url->get<std::string>(), sig->get<std::string>()};
  }
  CheckError missing;
  // The kind tells one tried key from several, and keys carries the full list for the caller.
  missing.kind = keys.size() == 1 ? CheckErrorKind::missing_platform : CheckErrorKind::missing_platforms;
  missing.keys = keys;
  missing.text = "更新清单没有平台条目 " + join(keys);
  return missing;
}

// Only endpoints[0] is used, and it must be a string. A non-object entry, missing endpoints, an
// empty array or a non-string first item all give the same missing-endpoint error.
Result<Updater> build_updater(const Json& entry, std::string current_version, const update_download::NetLimits& limits) {
  const char* missing = "更新配置缺少更新地址（plugins.updater.endpoints）";
  if (!entry.is_object()) return update_download::Err{missing};
  auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string()) {
    return update_download::Err{missing};
  }
  Updater u;
  u.endpoint = (*endpoints)[0].get<std::string>();
  u.current_version = std::move(current_version);
  u.limits = limits;
  return u;
}

CheckOutcome Updater::check() const {
  using namespace update_download;
  CurlClient client;
  if (auto err = make_client(client, endpoint, limits)) {
    return CheckError{CheckErrorKind::other, "检查更新失败：" + *err, {}};
  }
  ManifestBody body(kManifestCap);
  curl_lib().easy_setopt(client.handle.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_lib().easy_setopt(client.handle.get(), CURLOPT_WRITEDATA, &body);
  curl_lib().easy_setopt(client.handle.get(), CURLOPT_HEADERFUNCTION, collect_header);
  curl_lib().easy_setopt(client.handle.get(), CURLOPT_HEADERDATA, &body);
  // Servers that keep files pre-compressed send them so: gzip and deflate are offered and decoded
  // by ManifestBody, which counts decoded bytes against the cap and knows a stream cut short.
  curl_lib().easy_setopt(client.handle.get(), CURLOPT_ACCEPT_ENCODING, kManifestCodings);
  // Curl's own decoding is turned off so the encoded bytes reach ManifestBody untouched.
  curl_lib().easy_setopt(client.handle.get(), CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A declared length past the cap ends the transfer before any byte; an undeclared one, in collect.
  curl_lib().easy_setopt(client.handle.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kManifestCap));
  set_deadline(client, limits.check_deadline_ms);
  CURLcode rc = curl_lib().easy_perform(client.handle.get());
  // A deadline overrun is reported first, whatever curl error it produced.
  if (rc != CURLE_OK && client.stall->past_deadline) {
    return CheckError{CheckErrorKind::other,
                      "检查更新失败：更新清单未能在 " + seconds_text(limits.check_deadline_ms) + " 秒内收完", {}};
  }
  // A size overrun or a decoding fault also makes curl fail. Both are set aside here and reported
  // below, after the HTTP status has been checked.
  const bool too_large = body.too_large() || rc == CURLE_FILESIZE_EXCEEDED;
  const std::string coding_fault = body.coding_fault();
  if (rc != CURLE_OK && !too_large && coding_fault.empty()) {
    return CheckError{CheckErrorKind::other, "检查更新失败：" + curl_error_text(rc, client), {}};
  }
  // A long error page is still reported by its status.
  long status = 0;
  curl_lib().easy_getinfo(client.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return CheckError{CheckErrorKind::other, "检查更新失败：HTTP " + status_text(status), {}};
  }
  if (too_large) return CheckError{CheckErrorKind::other, std::string(kManifestTooLarge), {}};
  if (!coding_fault.empty()) return CheckError{CheckErrorKind::other, "检查更新失败：" + coding_fault, {}};
  // The appimage key is offered only when APPIMAGE is set and not empty.
  const char* appimage = std::getenv("APPIMAGE");
  return evaluate_manifest(body.text(), current_version, platform_keys(appimage && *appimage, machine_arch()));
}

// Fails early without APPIMAGE, and with EINVAL when the resolved path is not a regular file. On
// success it returns the resolved path, which restart_into can then exec.
Result<fs::path> install(const update_download::SealedPackage& package) {
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage) return update_download::Err{"未在 AppImage 中运行（APPIMAGE 未设置），无法安装更新"};
  // Replace the file itself, not a link that points at it.
  char resolved[PATH_MAX];
  if (!::realpath(appimage, resolved)) {
    int err = errno;
    return install_error(path_text(appimage), err);
  }
  const fs::path target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    int err = errno;
    return install_error(path_text(target), err);
  }
  if (!S_ISREG(st.st_mode)) return install_error(path_text(target), EINVAL);

  // The temporary file sits in the target's own directory, so the rename stays on one file system
  // and replaces the target in one step. mkostemp fills in the six X characters.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return install_error(path_text(target.parent_path()), err);
  }
  // After the temporary file exists, each failure closes and removes it and reports the error
  // against its path.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return install_error(path_text(temp), err);
  };
  if (!copy_package(package, fd)) return fail(errno);
  // Keeps the target's permission bits, including the set-id and sticky bits, so the new file can
  // run like the old one.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
  // Flushes the data before the rename, so the name never points at content not yet on disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return install_error(path_text(temp), err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return install_error(path_text(target), err);
  }
  // Make the rename itself durable before the restart runs the new file.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the directory is ignored, since the new file is already in place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return target;
}

std::string restart_into(const fs::path& exe, const std::function<void()>& exit_steps_and_release) {
  // The arguments this process was started with, read before the exit steps change anything.
  std::vector<std::string> args;
  // Arguments are separated by NUL bytes: "app\0-v\0" gives ["app", "-v"], and the final NUL ends
  // the loop because start then equals the size. An unreadable file leaves args empty, and the
  // fallback below then uses only the executable path.
  if (auto cmdline = read_file("/proc/self/cmdline")) {
    size_t start = 0;
    while (start < cmdline->size()) {
      size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      args.emplace_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
  }
  if (args.empty()) args.emplace_back(exe.string());
  // The first argument becomes the new executable path, not the name the old process was started
  // under.
  args[0] = exe.string();

  if (exit_steps_and_release) {
    try {
      exit_steps_and_release();
    } catch (...) {
      // The restart goes on: the new version must start even when a step failed.
    }
  }
  // The new process gets stdio only, none of our sockets, pipes or lock files.
  return os_error(cv::process::exec_replace(args, std::nullopt));
}

}  // namespace cv::updater
