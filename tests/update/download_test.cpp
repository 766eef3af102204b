#include <gtest/gtest.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>

#include "cv/core/unique_fd.hpp"
#include "cv/update/download.hpp"
#include "support.hpp"

namespace {
using namespace cvtest;
using cv::update_download::cached_bytes;
using cv::update_download::fetch;
using cv::update_download::NetLimits;
using cv::update_download::PackageSpec;
using cv::update_download::prune_other_versions;

using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feed = new Feed(/*stall_seconds=*/20);
    keys = new KeyPair(feed->dir / "keys");
    other_keys = new KeyPair(feed->dir / "keys", "other");
    package = package_bytes(3 * 1024 * 1024 + 17);
    feed->put("/pkg/app-2.0.0.AppImage", package);
    signature = keys->sign(feed->root / "pkg/app-2.0.0.AppImage");
    ca_env = new EnvVar("SSL_CERT_FILE", feed->ca);
  }
  static void TearDownTestSuite() {
    delete ca_env;
    delete other_keys;
    delete keys;
    delete feed;
  }
  void SetUp() override {
    feed->clear_log();
    feed->faults({});
  }

  PackageSpec spec(const std::string& url = "") const {
    return PackageSpec{"2.0.0", url.empty() ? feed->url("/pkg/app-2.0.0.AppImage") : url, signature, keys->pubkey_b64};
  }
  cv::update_download::Result<cv::update_download::SealedPackage> run_fetch(const PackageSpec& s, NetLimits limits = {}) {
    calls.clear();
    return fetch(cache.path, s, [this](std::uint64_t d, std::optional<std::uint64_t> t) { calls.emplace_back(d, t); },
                 limits);
  }
  std::vector<cv::Json> package_requests() const {
    std::vector<cv::Json> out;
    for (auto& r : feed->requests()) {
      if (r["path"] == "/pkg/app-2.0.0.AppImage") out.push_back(r);
    }
    return out;
  }
  // Progress must rise steadily from its first call to the end.
  void expect_steady(std::uint64_t first, std::optional<std::uint64_t> total) {
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), Call(first, total));
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
    EXPECT_EQ(calls.back(), Call(package.size(), total));
  }
  fs::path part() const { return cache / "2.0.0.part"; }
  fs::path ready() const { return cache / "2.0.0.ready"; }

  static inline Feed* feed;
  static inline KeyPair* keys;
  static inline KeyPair* other_keys;
  static inline EnvVar* ca_env;
  static inline std::string package, signature;
  TempDir cache;
  std::vector<Call> calls;
};

TEST_F(Download, FreshDownloadSendsUserAgentNoRangeAndKeepsVerifiedFile) {
  auto got = run_fetch(spec());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().bytes(), package);
  expect_steady(0, package.size());
  EXPECT_TRUE(fs::exists(ready()));
  EXPECT_FALSE(fs::exists(part()));
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["user_agent"], "Corvane-Desktop/0.3.23");
  EXPECT_TRUE(reqs[0]["range"].is_null());
  // Ranges and totals count the bytes as sent: no content coding is asked for.
  EXPECT_TRUE(reqs[0]["accept_encoding"].is_null()) << reqs[0]["accept_encoding"];
}

TEST_F(Download, SeededPartialFileIsResumedWithRange) {
  spit(part(), package.substr(0, 400'000));
  auto got = run_fetch(spec());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().bytes(), package);
  expect_steady(400'000, package.size());
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["range"], "bytes=400000-");
  EXPECT_EQ(reqs[0]["user_agent"], "Corvane-Desktop/0.3.23");
}

TEST_F(Download, ServerIgnoringRangeRewritesFromZero) {
  spit(part(), std::string(400'000, 'x'));  // wrong bytes: a resume would fail the check
  feed->faults({{"/pkg/app-2.0.0.AppImage", {"ignore_range"}}});
  auto got = run_fetch(spec());
  ASSERT_TRUE(got.ok()) << got.error();
  expect_steady(0, package.size());
}

// A body that breaks off keeps what arrived and the next fetch resumes from there, whether or not
// the feed gave a size; short of a known total it is reported as incomplete with its counts.
TEST_F(Download, BrokenOffBodyIsKeptAndResumed) {
  const std::uint64_t n = package.size();
  // Where the feed stops for each fault, given where its body starts.
  auto stop = [n](const std::string& fault, std::uint64_t from) -> std::uint64_t {
    const std::uint64_t rest = n - from;
    if (fault == "chunked_cut") return from + rest / 2 + std::min<std::uint64_t>(1 << 16, rest - rest / 2) / 2;
    return from + rest / 2;  // "short", "short_range"
  };
  struct Case {
    const char* name;
    std::string fault;
    std::uint64_t seed;        // bytes already in the partial file
    std::string error;         // the whole text, or only its start when `prefix`
    bool prefix;
    bool sized;                // the feed tells the total
    std::string resume_fault;  // how the feed serves the fetch that completes it
  } cases[] = {
      {"length announced, connection closes early", "short", 0,
       "下载不完整（" + std::to_string(stop("short", stop("short", 0))) + "/" + std::to_string(n) + " 字节），下次继续",
       false, true, ""},
      {"chunked without size, cut mid-chunk", "chunked_cut", 0, "下载中断：", true, false, "chunked"},
      {"resumed chunked without size, cut mid-chunk", "chunked_cut", 400'000, "下载中断：", true, false, "chunked"},
      {"resumed range framed whole but short of the total", "short_range", 1000,
       "下载不完整（" + std::to_string(stop("short_range", stop("short_range", 1000))) + "/" + std::to_string(n) +
           " 字节），下次继续",
       false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(part(), ec);
    if (c.seed) spit(part(), package.substr(0, c.seed));
    feed->clear_log();
    feed->faults({{"/pkg/app-2.0.0.AppImage", {c.fault, c.fault}}});
    auto got = run_fetch(spec());
    ASSERT_FALSE(got.ok());
    if (c.prefix) {
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    // Both attempts ran, the second resuming the first; what arrived is kept, nothing verified.
    const std::uint64_t first = stop(c.fault, c.seed), second = stop(c.fault, first);
    auto reqs = package_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["range"], c.seed ? cv::Json("bytes=" + std::to_string(c.seed) + "-") : cv::Json());
    EXPECT_EQ(reqs[1]["range"], "bytes=" + std::to_string(first) + "-");
    ASSERT_TRUE(fs::exists(part()));
    EXPECT_EQ(fs::file_size(part()), second);
    EXPECT_EQ(slurp(part()), package.substr(0, second));
    EXPECT_FALSE(fs::exists(ready()));
    for (auto& call : calls) EXPECT_EQ(call.second.has_value(), c.sized);

    feed->clear_log();
    feed->faults({{"/pkg/app-2.0.0.AppImage", {c.resume_fault}}});
    got = run_fetch(spec());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().bytes(), package);
    reqs = package_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["range"], "bytes=" + std::to_string(second) + "-");
    expect_steady(second, c.sized ? std::optional<std::uint64_t>(n) : std::nullopt);
    fs::remove(ready(), ec);
  }
}

bool libcurl_mapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && std::string_view(info->dlpi_name).find("libcurl") != std::string_view::npos)
          *static_cast<bool*>(out) = true;
        return 0;
      },
      &found);
  return found;
}

// The shell's module links this library: libcurl and the libraries it needs must come only with
// the first transfer, not with every start-up. Checked in a process of its own, started afresh.
TEST(UpdateHttp, LibcurlIsLoadedByTheFirstTransferOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = libcurl_mapped();
        cv::update_download::CurlClient client;
        const bool made = !cv::update_download::make_client(client, "http://127.0.0.1:9/", NetLimits{});
        std::fprintf(stderr, "mapped before: %d, client made: %d, mapped after: %d\n", before, made, libcurl_mapped());
        std::exit(!before && made && libcurl_mapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "mapped before: 0, client made: 1, mapped after: 1");
}

TEST(UpdateHeaders, TotalsReadOnlyFromWellFormedValues) {
  using cv::update_download::content_range_total;
  using cv::update_download::header_number;
  using Total = std::optional<std::uint64_t>;
  const std::pair<std::string, Total> lengths[] = {
      {"1000", 1000}, {"+1000", 1000}, {" 1000\t", 1000}, {"-1", std::nullopt}, {"1e3", std::nullopt},
      {"", std::nullopt}, {"++1", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"10\x7f", std::nullopt},
  };
  for (const auto& [value, total] : lengths) EXPECT_EQ(header_number(value), total) << value;
  const std::pair<std::string, Total> ranges[] = {
      {"bytes 400-999/1000", 1000},
      {"bytes 400-999/ 1000 ", 1000},
      {"1000", 1000},
      {"bytes 400-999/*", std::nullopt},
      {"bytes 0-99/", std::nullopt},
      // A control or non-ASCII byte anywhere in the value, not only behind the "/", voids it.
      {"bytes\x01" "400-999/1000", std::nullopt},
      {"bytes 400-999\xc2\xa0/1000", std::nullopt},
  };
  for (const auto& [value, total] : ranges) EXPECT_EQ(content_range_total(value), total) << value;
}

TEST_F(Download, StatusFaults) {
  const std::string gz = zcode(package, 31);
  const std::string coded_twice = feed->raw(
      "coded", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(gz.size()) + "\r\n\r\n" + gz);
  const std::string transfer_twice = feed->raw(
      "transfer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(gz));
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool seed_part;
    bool ok;
    std::string error;
    bool part_left;
  } cases[] = {
      {"416 once: partial dropped, second attempt from zero", {"416"}, true, true, "", false},
      {"416 twice", {"416", "416"}, true, false, "续传起点无效，将重新下载", false},
      {"503 twice", {"503", "503"}, true, false, "下载失败：HTTP 503 Service Unavailable", true},
      {"503 once", {"503"}, false, true, "", false},
      // A coded package is not the signed bytes; it fails for its coding, not its signature.
      {"a coding not asked for, twice", {"gzip", "gzip"}, false, false, "下载失败：服务器以未请求的内容编码 gzip 发送了安装包", false},
      // Repeated lines make one list: a coding on any line counts, whatever the others say.
      {"identity, then gzip on another line", {coded_twice, coded_twice}, false, false,
       "下载失败：服务器以未请求的内容编码 gzip 发送了安装包", false},
      {"gzip transfer coding, then chunked on another line", {transfer_twice, transfer_twice}, false, false,
       "下载失败：不支持的传输编码 gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(ready(), ec);
    fs::remove(part(), ec);
    if (c.seed_part) spit(part(), package.substr(0, 1000));
    feed->clear_log();
    feed->faults({{"/pkg/app-2.0.0.AppImage", c.faults}});
    auto got = run_fetch(spec());
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? "" : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
    EXPECT_EQ(fs::exists(part()), c.part_left) << c.name;
    if (c.part_left && c.seed_part) {
      EXPECT_EQ(fs::file_size(part()), 1000u) << c.name;
    }
    auto reqs = package_requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    if (c.faults[0] == "416") {
      EXPECT_TRUE(reqs[1]["range"].is_null()) << c.name;
    }
  }
}

// A body in a transfer coding other than chunked (none is asked for) is refused before anything is
// written. libcurl would undo a gzip one, but takes a coded stream that breaks off for a whole body:
// the short bytes then failed the signature as a bad package, and the partial file went with them.
TEST_F(Download, BodyInATransferCodingOtherThanChunkedIsRefused) {
  for (const bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "resuming" : "fresh");
    std::error_code ec;
    fs::remove(part(), ec);
    if (seeded) spit(part(), package.substr(0, 1000));
    feed->clear_log();
    feed->faults({{"/pkg/app-2.0.0.AppImage", {"gzip_transfer_cut", "gzip_transfer_cut"}}});
    auto got = run_fetch(spec());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "下载失败：不支持的传输编码 gzip");
    EXPECT_EQ(package_requests().size(), 2u);
    EXPECT_EQ(fs::exists(part()), seeded);
    if (seeded) {
      EXPECT_EQ(slurp(part()), package.substr(0, 1000));
    }
    EXPECT_FALSE(fs::exists(ready()));
  }
}

// Once on https, a redirect to plain http is refused before anything is asked there; a package
// offered over plain http keeps following redirects.
TEST_F(Download, RedirectsFromHttpsStayOnHttps) {
  const std::string path = "/pkg/app-2.0.0.AppImage";
  const struct {
    const char* name;
    bool start_https;
    std::vector<std::string> faults;
    std::string error;  // empty: the package arrives
  } cases[] = {
      {"https to http, both attempts", true, {"to_http", "to_http"},
       "下载请求失败：拒绝从 https 重定向到非 https 地址：" + feed->http_url(path)},
      {"https to https to http, both attempts", true, {"to_https", "to_http", "to_https", "to_http"},
       "下载请求失败：拒绝从 https 重定向到非 https 地址：" + feed->http_url(path)},
      {"https to https", true, {"to_https"}, ""},
      {"http to http", false, {"to_http"}, ""},
      {"http to https", false, {"to_https"}, ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(ready(), ec);
    feed->clear_log();
    feed->faults({{path, c.faults}});
    auto got = run_fetch(spec(c.start_https ? feed->url(path) : feed->http_url(path)));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got.value().bytes(), package) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
    EXPECT_FALSE(fs::exists(part())) << c.name;
    for (auto& r : package_requests()) EXPECT_TRUE(r["tls"].get<bool>()) << c.name << ": asked over plain http";
  }
}

// The manifest check's deadline is not the download's: a package that takes longer still arrives.
// Of the pages of the first `bytes` of `file`: how many the page cache still holds dirty (not yet
// handed to the disk), and how many there are; none when the kernel does not show page flags.
struct DirtyPages {
  std::size_t dirty = 0, total = 0;
};
std::optional<DirtyPages> dirty_pages(const fs::path& file, std::size_t bytes) {
  const cv::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  const cv::UniqueFd pagemap{::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)};
  const cv::UniqueFd flags{::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC)};
  if (!fd.valid() || !pagemap.valid() || !flags.valid()) return std::nullopt;
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto* at = static_cast<const volatile char*>(map);
  std::optional<DirtyPages> out = DirtyPages{};
  for (std::size_t off = 0; off < bytes; off += page) {
    (void)at[off];  // mapped in, so the page map names its frame
    const auto index = reinterpret_cast<std::uintptr_t>(map) / page + off / page;
    std::uint64_t entry = 0, kflags = 0;
    if (::pread(pagemap.get(), &entry, 8, static_cast<off_t>(index * 8)) != 8) {
      out.reset();
      break;
    }
    const std::uint64_t frame = entry & ((std::uint64_t{1} << 55) - 1);  // 0 without the rights to see it
    if (frame == 0 || ::pread(flags.get(), &kflags, 8, static_cast<off_t>(frame * 8)) != 8) {
      out.reset();
      break;
    }
    ++out->total;
    if (kflags & (std::uint64_t{1} << 4)) ++out->dirty;  // KPF_DIRTY
  }
  ::munmap(map, bytes);
  return out;
}

// The package counts only once it is on disk. Its pages go to the disk while the body still
// arrives, so the closing fsync has only the tail left to wait for.
TEST_F(Download, WrittenPagesGoToTheDiskWhileTheBodyArrives) {
  TempDir dir;
  struct statfs fs_info {};
  if (::statfs(dir.path.c_str(), &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs has no disk";
  const std::string path = "/pkg/big-2.0.0";
  const std::string big = package_bytes(32u << 20);
  feed->put(path, big);
  const std::size_t head = 16u << 20;
  std::optional<std::optional<DirtyPages>> seen;
  auto got = cv::update_download::download_once(
      feed->http_url(path), dir / "2.0.0.part",
      [&](std::uint64_t done, std::optional<std::uint64_t>) {
        if (!seen && done >= 24u << 20) seen = dirty_pages(dir / "2.0.0.part", head);
      },
      {});
  ASSERT_EQ(got.index(), 0u) << std::get<1>(got).text;
  ASSERT_TRUE(seen) << "the progress never passed 24 MiB";
  if (!*seen) GTEST_SKIP() << "page flags are not readable here";
  // Left to the kernel, every one of them would still be dirty for half a minute.
  EXPECT_LT((*seen)->dirty, (*seen)->total / 4) << "of " << (*seen)->total << " pages";
}

TEST_F(Download, NoOverallDeadlineForThePackage) {
  const std::string path = "/pkg/tiny-2.0.0";
  const std::string tiny = package_bytes(20);
  feed->put(path, tiny);
  PackageSpec s{"2.0.0", feed->url(path), keys->sign(feed->root / path.substr(1)), keys->pubkey_b64};
  feed->faults({{path, {"trickle"}}});
  NetLimits limits;
  limits.check_deadline_ms = 1;
  auto got = run_fetch(s, limits);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().bytes(), tiny);
}

TEST_F(Download, TamperedPackageFailsTwiceAndLeavesNoCacheFiles) {
  spit(part(), package.substr(0, 1000));
  feed->faults({{"/pkg/app-2.0.0.AppImage", {"flip", "flip"}}});
  auto got = run_fetch(spec());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "更新包签名校验失败：The signature verification failed");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(ready()));
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["range"], "bytes=1000-");
  EXPECT_TRUE(reqs[1]["range"].is_null());  // a failed check restarts from zero
}

TEST_F(Download, WrongKeyOrSignatureLeavesNothing) {
  PackageSpec wrong_key = spec();
  wrong_key.pubkey = other_keys->pubkey_b64;
  auto got = run_fetch(wrong_key);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "更新包签名校验失败：The signature was created with a different key than the one provided");
  EXPECT_TRUE(fs::is_empty(cache.path));
}

TEST_F(Download, StalledServerTimesOutAndKeepsPartialForResume) {
  feed->faults({{"/pkg/app-2.0.0.AppImage", {"stall", "stall"}}});
  NetLimits quick;
  quick.stall_timeout_ms = 1500;
  auto got = run_fetch(spec(), quick);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "下载中断：已连续 1.5 秒未收到数据");
  ASSERT_TRUE(fs::exists(part()));
  const auto kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(fs::exists(ready()));

  feed->clear_log();
  got = run_fetch(spec(), quick);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().bytes(), package);
  EXPECT_EQ(package_requests().at(0)["range"], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(Download, BodyWithoutLengthHasNoTotal) {
  feed->faults({{"/pkg/app-2.0.0.AppImage", {"no_length"}}});
  auto got = run_fetch(spec());
  ASSERT_TRUE(got.ok()) << got.error();
  expect_steady(0, std::nullopt);
}

TEST_F(Download, ReadyFileIsReusedOrReplacedWhenItFailsTheCheck) {
  spit(ready(), package);
  auto got = run_fetch(spec());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(calls, (std::vector<Call>{{package.size(), package.size()}}));
  EXPECT_TRUE(package_requests().empty());

  std::string bad = package;
  bad[10] ^= 0x40;
  spit(ready(), bad);
  spit(part(), package.substr(0, 5000));
  got = run_fetch(spec());
  ASSERT_TRUE(got.ok()) << got.error();
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["range"].is_null());  // the failed check took the partial file too
  EXPECT_EQ(slurp(ready()), package);
}

// What was checked is what is kept: writing the cache file afterwards, in place, longer or shorter,
// reaches neither the package nor its digest, and the package itself cannot be written.
TEST_F(Download, CheckedPackageIsUntouchedByLaterWritesToTheCacheFile) {
  spit(ready(), package);
  auto got = cv::update_download::take_ready(cache.path, spec());
  ASSERT_TRUE(got);
  {
    int fd = ::open(ready().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "tampered", 8, 1000), 8);
    EXPECT_EQ(::pwrite(fd, "more", 4, static_cast<off_t>(package.size())), 4);
    ::close(fd);
  }
  EXPECT_EQ(got->size(), package.size());
  EXPECT_TRUE(got->bytes() == package);
  EXPECT_EQ(verify(*got, cache.path, spec()), std::nullopt);
  fs::resize_file(ready(), 100);
  EXPECT_TRUE(got->bytes() == package);

  const int fd = got->fd();
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  errno = 0;
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(fd, 10), 0);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_TRUE(got->bytes() == package);
}

TEST_F(Download, RefusesVersionThatCouldFormAPath) {
  for (std::string version : {"../2.0.0", "2.0.0/../../x", "..", "", "2.0"}) {
    PackageSpec s = spec();
    s.version = version;
    fs::path sub = cache / "sub";
    auto got = fetch(sub, s, {});
    ASSERT_FALSE(got.ok()) << version;
    EXPECT_EQ(got.error().rfind("更新版本号无效：", 0), 0u) << got.error();
    EXPECT_FALSE(fs::exists(sub));
  }
  EXPECT_TRUE(package_requests().empty());
}

TEST_F(Download, CacheFolderThatCannotBeCreated) {
  spit(cache / "file", "x");
  auto got = fetch(cache / "file" / "update", spec(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("创建更新缓存目录失败：", 0), 0u) << got.error();
  EXPECT_NE(got.error().find("(os error "), std::string::npos);
}

TEST_F(Download, CertificatesAreAlwaysChecked) {
  {
    EnvVar no_ca("SSL_CERT_FILE", std::nullopt);
    auto got = run_fetch(spec());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind("下载请求失败：", 0), 0u) << got.error();
    EXPECT_TRUE(calls.empty());
  }
  // A hashed folder named by SSL_CERT_DIR is used as well.
  fs::path dir = cache / "certs";
  fs::create_directories(dir);
  fs::copy_file(feed->ca, dir / "ca.pem");
  ASSERT_EQ(run({"openssl", "rehash", dir.string()}), 0);
  EnvVar no_file("SSL_CERT_FILE", std::nullopt);
  EnvVar ca_dir("SSL_CERT_DIR", dir.string());
  auto got = run_fetch(spec());
  ASSERT_TRUE(got.ok()) << got.error();
}

TEST_F(Download, ProxiesFromTheEnvironment) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(feed->proxy_port);
  auto via_proxy = [&](const std::string& method) {
    int n = 0;
    for (auto& r : feed->requests()) n += r["proxy"].get<bool>() && r["method"] == method;
    return n;
  };
  EnvVar clear1("https_proxy", std::nullopt), clear2("http_proxy", std::nullopt), clear3("all_proxy", std::nullopt),
      clear4("no_proxy", std::nullopt), clear5("ALL_PROXY", std::nullopt), clear6("NO_PROXY", std::nullopt);
  {
    EnvVar p("HTTPS_PROXY", proxy);
    ASSERT_TRUE(run_fetch(spec()).ok());
    EXPECT_EQ(via_proxy("CONNECT"), 1);
    fs::remove(ready());
    feed->clear_log();
    EnvVar np("NO_PROXY", "127.0.0.1");
    ASSERT_TRUE(run_fetch(spec()).ok());
    EXPECT_EQ(via_proxy("CONNECT"), 0);
  }
  fs::remove(ready());
  feed->clear_log();
  {
    // The upper-case HTTP_PROXY counts for plain http too.
    EnvVar p("HTTP_PROXY", proxy);
    ASSERT_TRUE(run_fetch(spec(feed->http_url("/pkg/app-2.0.0.AppImage"))).ok());
    EXPECT_EQ(via_proxy("GET"), 1);
  }
  fs::remove(ready());
  feed->clear_log();
  {
    EnvVar p("ALL_PROXY", proxy);
    ASSERT_TRUE(run_fetch(spec()).ok());
    EXPECT_EQ(via_proxy("CONNECT"), 1);
  }
}

TEST(UpdateCache, PruneKeepsOnlyThisVersion) {
  TempDir d;
  for (auto n : {"1.2.3.part", "1.2.3.ready", "1.2.3.x.part", "notes.txt", "1.2.30.part", "1.2.3-beta.ready",
                 "1.2.2.ready", ".part"}) {
    spit(d / n, "x");
  }
  fs::create_directories(d / "0.1.0.part");  // a folder is never removed
  prune_other_versions(d.path, "1.2.3");
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(d.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"1.2.3.part", "1.2.3.ready", "1.2.3.x.part", "notes.txt", "0.1.0.part"}));
}

TEST(UpdateCache, CachedBytesPrefersReady) {
  TempDir d;
  EXPECT_EQ(cached_bytes(d.path, "1.0.0"), 0u);
  spit(d / "1.0.0.part", std::string(50, 'p'));
  EXPECT_EQ(cached_bytes(d.path, "1.0.0"), 50u);
  spit(d / "1.0.0.ready", std::string(20, 'r'));
  EXPECT_EQ(cached_bytes(d.path, "1.0.0"), 20u);
}

}  // namespace

// A read of the cache file that fails is that error, never a shorter package that would then fail
// its signature as a bad download.
TEST(UpdateCache, ReadErrorIsNoPackage) {
  TempDir dir;
  auto got = cv::update_download::read_sealed(dir.path);
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), EISDIR);
}
