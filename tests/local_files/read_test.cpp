/*
 * Tests read_base64 against the Allowlist that scan fills. A path is read only if a scan listed it
 * within the last 600 seconds, it is still the same regular file, and it is at most kMaxFileSize
 * bytes. ManualClock drives the allowlist's time, ok and err flatten a Result into one string, and
 * in_bounded_child runs a read in a forked child under an alarm and a memory cap. The tests also
 * check how names that are not UTF-8 map back to files, how an over-full allowlist is emptied by
 * the next scan, and which spellings path_key treats as equal.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cv/local_files/base64.hpp"
#include "cv/local_files/scan.hpp"
#include "fixture.hpp"

using namespace cv::local_files;
using namespace std::chrono_literals;
using lf_test::TempTree;

namespace {

// The allowlist's clock, moved by hand.
struct ManualClock {
  // The time point sits behind a shared_ptr so the lambda handed to the Allowlist sees every later
  // advance(); it starts one hour past steady_clock's epoch.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  Allowlist::Clock fn() const {
    // Capturing the shared_ptr by value keeps the time point alive even if the ManualClock is
    // destroyed before the Allowlist.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) { *now += d; }
};

// Success and failure both become one string, with failures prefixed by "error: ", so a single
// EXPECT_EQ shows either outcome.
std::string ok(const Result<std::string>& r) {
  if (auto* f = std::get_if<Failure>(&r)) return "error: " + f->text;
  return std::get<std::string>(r);
}
std::string err(const Result<std::string>& r) {
  if (auto* f = std::get_if<Failure>(&r)) return f->text;
  return "no error";
}

TEST(LocalFilesRead, ListedFileReadsUntilExactlySixHundredSeconds) {
  TempTree t;
  t.file("d/a.txt", "hello");
  ManualClock clock;
  Allowlist allow(clock.fn());
  scan({t.at("d")}, allow);
  // The five bytes of "hello" form one full group of three and a partial group of two, hence the
  // single '=' of padding.
  EXPECT_EQ(ok(read_base64(t.at("d/a.txt"), allow)), "aGVsbG8=");
  clock.advance(600s);
  // A read does not renew the window: still exactly 600 s after the listing.
  EXPECT_EQ(ok(read_base64(t.root() + "//d/./a.txt", allow)), "aGVsbG8=");
  clock.advance(1ns);
  // At 600 s plus 1 ns the entry has expired, so the window includes exactly 600 s and excludes
  // anything past it.
  EXPECT_EQ(err(read_base64(t.at("d/a.txt"), allow)), kNotListed);
  EXPECT_EQ(allow.size(), 0u) << "an expired entry is removed";
  // Pasting the file itself rather than its folder lists it again with a fresh window.
  scan({t.at("d/a.txt")}, allow);
  EXPECT_EQ(ok(read_base64(t.at("d/a.txt"), allow)), "aGVsbG8=");
}

TEST(LocalFilesRead, OnlyListedRegularFilesAreRead) {
  TempTree t;
  t.file("d/a.txt", "A");
  t.file("d/empty", "");
  t.file("other.txt", "o");
  Allowlist allow;
  scan({t.at("d")}, allow);
  EXPECT_EQ(ok(read_base64(t.at("d/empty"), allow)), "");
  // With a trailing slash the allowlist still matches, so the refusal comes from the OS open
  // (ENOTDIR), and its text and number are passed through.
  EXPECT_EQ(ok(read_base64(t.at("d/a.txt/"), allow)), "error: 读取失败：Not a directory (os error 20)");
  // Refused: a file outside the scanned folder, the folder itself, a path through "..", which
  // path_key keeps distinct, a relative path, and the empty string.
  const std::string refused[] = {t.at("other.txt"), t.at("d"), t.at("d/../d/a.txt"), "d/a.txt", ""};
  for (const auto& p : refused) EXPECT_EQ(err(read_base64(p, allow)), kNotListed) << p;
}

TEST(LocalFilesRead, ChangesAfterTheScanAreAnsweredOrRefused) {
  TempTree t;
  t.file("d/deleted", "1");
  t.file("d/to_folder", "2");
  t.file("d/to_link", "3");
  t.file("d/replaced", "4");
  t.file("d/grown", "5");
  t.file("target", "secret");
  Allowlist allow;
  scan({t.at("d")}, allow);

  std::filesystem::remove(t.at("d/deleted"));
  std::filesystem::remove(t.at("d/to_folder"));
  t.dir("d/to_folder");
  std::filesystem::remove(t.at("d/to_link"));
  t.link("d/to_link", t.at("target"));
  t.file("d/replaced.new", "other");
  std::filesystem::rename(t.at("d/replaced.new"), t.at("d/replaced"));
  // Growth past the limit after the scan is caught at read time, not only by the scan's own size
  // check.
  ASSERT_EQ(::truncate(t.at("d/grown").c_str(), kMaxFileSize + 1), 0);

  EXPECT_EQ(err(read_base64(t.at("d/deleted"), allow)), "读取失败：No such file or directory (os error 2)");
  EXPECT_EQ(err(read_base64(t.at("d/to_folder"), allow)), kNotAFile);
  // A link swapped in, and a different file renamed onto the listed name, are both refused as
  // unlisted, so the check covers more than the path string.
  EXPECT_EQ(err(read_base64(t.at("d/to_link"), allow)), kNotListed);
  EXPECT_EQ(err(read_base64(t.at("d/replaced"), allow)), kNotListed);
  EXPECT_EQ(err(read_base64(t.at("d/grown"), allow)), kTooLarge);
}

TEST(LocalFilesRead, FileAtTheSizeLimitReadsWhole) {
  TempTree t;
  t.sized("exact", kMaxFileSize);
  Allowlist allow;
  scan({t.at("exact")}, allow);
  std::string b64 = ok(read_base64(t.at("exact"), allow));
  // 13981016 is four characters for each started group of three input bytes.
  EXPECT_EQ(b64.size(), 13981016u);
  // The sparse file reads back as zero bytes throughout.
  EXPECT_EQ(std::get<std::string>(base64_decode(b64)), std::string(kMaxFileSize, '\0'));
}

// Runs `body` in a child with bounded time (and, outside the sanitizer build, bounded memory), so
// a read that never stops fails the test instead of eating the machine. The child's answer, or
// how it ended.
template <class Body>
std::string in_bounded_child(Body body) {
  // The child writes its answer into the pipe and exits. The parent reads until EOF, which comes
  // when the child's write end closes, then reaps the child.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(20);
#ifndef CV_SANITIZE
    // A 1 GiB address-space cap makes a runaway buffer fail with an exception, reported as "threw
    // ...", instead of using up memory.
    struct rlimit as{std::size_t{1} << 30, std::size_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &as);
#endif
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("threw ") + e.what();
    }
    ssize_t ignored = ::write(out[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by SIGALRM after 20 s, or by any other signal, reports the signal number instead
  // of any partial text.
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return text;
}

// A file of /proc reports size 0 and never ends: the read stops one byte past the limit.
TEST(LocalFilesRead, EndlessFileThatReportsNoSizeIsRefusedAsTooLarge) {
  const std::string endless = "/proc/self/pagemap";
  if (::access(endless.c_str(), R_OK) != 0) GTEST_SKIP() << endless << " cannot be read here";
  std::string answer = in_bounded_child([&] {
    Allowlist allow;
    LocalScan s = scan({endless}, allow);
    // The read check only means something if the scan really listed the file with size 0, so
    // otherwise the child reports why.
    if (s.files.size() != 1 || s.files[0].size != 0) return std::string("not listed with size 0");
    return err(read_base64(endless, allow));
  });
  EXPECT_EQ(answer, kTooLarge);
}

// Names that are not UTF-8 reach the page with U+FFFD; that text reads the file the scan saw,
// unless it stands for two different files.
TEST(LocalFilesRead, TextOfANameThatIsNotUtf8ReadsTheListedFileOrNoneWhenAmbiguous) {
  TempTree t;
  const std::string fffd = "\xEF\xBF\xBD";
  t.file("one/bad\xFFname", "z");
  t.file("two/x\xFF", "1");
  t.file("two/x\xFE", "2");
  t.file("three/y\xFF", "1");
  t.file("three/y" + fffd, "2");
  // The hard link gives the replacement-character spelling two sources that are one file, so that
  // text still resolves.
  std::filesystem::create_hard_link(t.at("one/bad\xFFname"), t.at("one/bad\xFEname"));
  Allowlist allow;
  LocalScan s = scan({t.at("one"), t.at("two"), t.at("three")}, allow);
  // Six files: the file in one and its hard link, plus two each in two and three.
  ASSERT_EQ(s.files.size(), 6u);
  struct Case {
    std::string asked;
    std::string answer;
  } cases[] = {
      {t.at("one/bad" + fffd + "name"), "eg=="},  // two names, one file: either reaches it
      {t.at("one/bad\xFFname"), "eg=="},         // the real bytes stand for the same text
      {t.at("two/x" + fffd), "error: " + std::string(kNotListed)},
      {t.at("three/y" + fffd), "error: " + std::string(kNotListed)},
  };
  // In two, two different files turn into the same replacement text; in three, a real U+FFFD name
  // collides with an invalid one. Both are refused as ambiguous.
  for (const Case& c : cases) EXPECT_EQ(ok(read_base64(c.asked, allow)), c.answer) << c.asked;
}

TEST(LocalFilesRead, ScanStartingAboveTheLimitDropsEveryEntry) {
  TempTree t;
  t.file("kept", "k");
  // With extra 0 the allowlist sits exactly at kAllowlistMax before the empty scan; with extra 1
  // it is one past.
  for (std::size_t extra : {0u, 1u}) {
    Allowlist allow;
    scan({t.at("kept")}, allow);
    // The count starts at 1 because the scan of "kept" already added one entry.
    for (std::size_t i = 1; i < kAllowlistMax + extra; ++i) allow.remember("/fill/" + std::to_string(i), {});
    ASSERT_EQ(allow.size(), kAllowlistMax + extra);
    // An empty scan adds nothing but still applies the limit: at the limit nothing is dropped,
    // above it every entry goes, including the listed file.
    scan({}, allow);
    if (extra == 0) {
      EXPECT_EQ(ok(read_base64(t.at("kept"), allow)), "aw==");
    } else {
      EXPECT_EQ(allow.size(), 0u);
      EXPECT_EQ(err(read_base64(t.at("kept"), allow)), kNotListed);
    }
  }
}

TEST(LocalFilesAllowlist, PathKeysCompareAsPaths) {
  const std::pair<std::string, std::string> same[] = {
      {"/a//b", "/a/b"}, {"/a/b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"//a", "/a"}, {"a//b/", "a/b"}, {"./a", ".//a/."},
  };
  for (const auto& [x, y] : same) EXPECT_EQ(path_key(x), path_key(y)) << x << " vs " << y;
  const std::pair<std::string, std::string> different[] = {
      {"./a", "a"}, {"/a/../b", "/b"}, {"/A", "/a"}, {"/a", "a"},
  };
  for (const auto& [x, y] : different) EXPECT_NE(path_key(x), path_key(y)) << x << " vs " << y;
}

}  // namespace
