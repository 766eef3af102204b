// Update download and verification speed against the standard tools, measured in the same run on
// the same loopback feed and the same files. Prints ratios; not a test.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cv/update/download.hpp"
#include "cv/update/verify.hpp"
#include "support.hpp"

namespace {
using namespace cvtest;
using Clock = std::chrono::steady_clock;

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}
}  // namespace

int main() {
  const size_t size = 100u << 20;
  Feed feed(30);
  KeyPair keys(feed.dir / "keys");
  const std::string package = package_bytes(size);
  feed.put("/pkg/big", package);
  const fs::path pkg_file = feed.root / "pkg/big";
  const std::string sig = keys.sign(pkg_file);
  const std::string sig_file = pkg_file.string() + "." + keys.pub.stem().string() + ".minisig";
  EnvVar ca("SSL_CERT_FILE", feed.ca);
  const std::string url = feed.url("/pkg/big");
  TempDir work;
  const int runs = 3;

  // Download: the same URL with curl -o followed by an fsync of its file (the floor: a package
  // is only kept once it is on disk) and with one attempt of ours (to the partial file, synced,
  // copied and hashed on the way into sealed memory).
  double t_curl = best_of(runs, [&] {
    if (run({"curl", "-s", "-o", (work / "curl.out").string(), "--cacert", feed.ca, url}) != 0) {
      std::cerr << "curl failed\n";
      std::exit(1);
    }
    const int fd = ::open((work / "curl.out").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      std::cerr << "fsync failed\n";
      std::exit(1);
    }
    ::close(fd);
  });
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  double t_ours = best_of(runs, [&] {
    fs::remove(work / "1.0.0.part");
    auto got = cv::update_download::download_once(url, work / "1.0.0.part", {}, {});
    if (got.index() != 0) {
      std::cerr << "download failed: " << std::get<1>(got).text << "\n";
      std::exit(1);
    }
  });
  ::getrusage(RUSAGE_SELF, &after);
  // On a busy machine the times above are shared out; the work done is not.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double cpu_ours = (secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime)) / runs;
  double t_fetch = best_of(runs, [&] {
    std::error_code ec;
    fs::remove_all(work / "cache", ec);
    cv::update_download::PackageSpec spec{"1.0.0", url, sig, keys.pubkey_b64};
    auto got = cv::update_download::fetch(work / "cache", spec, {});
    if (!got.ok()) {
      std::cerr << "fetch failed: " << got.error() << "\n";
      std::exit(1);
    }
  });
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("download %.0f MiB: curl -o + fsync %.3f s (%.0f MiB/s), download_once %.3f s (%.0f MiB/s), ratio %.2f (goal <= 1.2)\n",
              mib, t_curl, mib / t_curl, t_ours, mib / t_ours, t_ours / t_curl);
  std::printf("download_once processor time (user + system, every thread) %.3f s\n", cpu_ours);
  std::printf("fetch with verification %.3f s, ratio to curl -o %.2f\n", t_fetch, t_fetch / t_curl);

  // Verification: minisign -V reads the file and checks; ours checks bytes already in memory and
  // is also timed with the file read, the way a cached package is verified.
  double t_minisign = best_of(runs, [&] {
    if (run({"minisign", "-V", "-q", "-p", keys.pub.string(), "-m", pkg_file.string(), "-x", sig_file}) != 0) {
      std::cerr << "minisign -V failed\n";
      std::exit(1);
    }
  });
  double t_verify = best_of(runs, [&] {
    if (cv::update_download::check_signature(package, keys.pubkey_b64, sig)) {
      std::cerr << "verify failed\n";
      std::exit(1);
    }
  });
  // A cached package: read "{version}.ready" back and check it, as every reuse does.
  fs::create_directories(work / "ready");
  fs::copy_file(pkg_file, work / "ready" / "1.0.0.ready");
  double t_verify_file = best_of(runs, [&] {
    cv::update_download::PackageSpec spec{"1.0.0", url, sig, keys.pubkey_b64};
    if (!cv::update_download::take_ready(work / "ready", spec)) std::exit(1);
  });
  std::printf("verify %.0f MiB: minisign -V %.3f s, verify in memory %.3f s (ratio %.2f), take_ready (file read + check) %.3f s (ratio %.2f)\n",
              mib, t_minisign, t_verify, t_verify / t_minisign, t_verify_file, t_verify_file / t_minisign);
  // The goals: a cached package checks about as fast as minisign -V, and a whole fetch (download,
  // sync, check) costs about what curl -o followed by minisign -V costs.
  std::printf("goals: take_ready / minisign -V %.2f (goal <= 1.2), fetch / (curl -o + minisign -V) %.2f (goal <= 1.3)\n",
              t_verify_file / t_minisign, t_fetch / (t_curl + t_minisign));
  return 0;
}
