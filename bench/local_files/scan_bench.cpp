// Scan of a 100,000-file tree against `find -printf '%s'` over the same tree, both with a warm
// cache. Prints the speed ratio; not a test.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cv/local_files/scan.hpp"

namespace {

constexpr int kTop = 100;
constexpr int kSub = 10;
constexpr int kFiles = 100;  // per subfolder: 100 * 10 * 100 = 100,000 files

// Forks and runs argv[0] through PATH, waits, and returns its exit status: 127 if exec failed in
// the child, -1 if it ended by a signal. With quiet, the child's stdout goes to /dev/null so the
// timing covers find's work, not a terminal printing its output.
int run(const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds t0..t99, each with s0..s9, each with 100 files opened through openat on the subfolder;
// failed creations are skipped silently.
void build_tree(const std::string& root) {
  char name[64];
  for (int t = 0; t < kTop; ++t) {
    std::string top = root + "/t" + std::to_string(t);
    ::mkdir(top.c_str(), 0755);
    for (int s = 0; s < kSub; ++s) {
      std::string sub = top + "/s" + std::to_string(s);
      ::mkdir(sub.c_str(), 0755);
      int dir = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
      for (int f = 0; f < kFiles; ++f) {
        std::snprintf(name, sizeof name, "file-%04d.txt", f);
        int fd = ::openat(dir, name, O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) {
          // Only f = 0, 7, …, 98 get 10 bytes: 15 files per subfolder, 15,000 in the tree; the
          // rest stay empty.
          if (f % 7 == 0) (void)::write(fd, "some bytes", 10);
          ::close(fd);
        }
      }
      ::close(dir);
    }
  }
}

// Returns the fastest of `rounds` runs in milliseconds; with zero rounds it returns the 1e18 start
// value.
template <class F>
double best_ms(int rounds, F f) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cv-lf-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  std::string root = tmpl + "/tree";
  ::mkdir(root.c_str(), 0755);
  build_tree(root);

  std::uint64_t listed = 0, skipped = 0;
  auto scan_once = [&] {
    cv::local_files::Allowlist allow;
    auto s = cv::local_files::scan({root}, allow);
    listed = s.files.size();
    skipped = s.skipped;
  };
  auto find_once = [&] { run({"find", root, "-printf", "%s"}, true); };
  // These untimed first runs fill the cache, so both timed series start warm.
  scan_once();  // warm the cache for both
  find_once();
  double scan_ms = best_ms(5, scan_once);
  double find_ms = best_ms(5, find_once);

  std::printf("tree: %d files; scan listed %llu, skipped %llu\n", kTop * kSub * kFiles,
              static_cast<unsigned long long>(listed), static_cast<unsigned long long>(skipped));
  std::printf("scan: %.1f ms   find -printf '%%s': %.1f ms\n", scan_ms, find_ms);
  // Above 1 means scan beats find: find 200 ms against scan 100 ms prints 2.00x.
  std::printf("scan speed relative to find: %.2fx (target: at least 0.50x)\n", find_ms / scan_ms);
  run({"rm", "-rf", "--", tmpl}, false);
  return 0;
}
