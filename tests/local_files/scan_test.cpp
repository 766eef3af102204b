/*
 * Tests scan, which turns a list of pasted paths into a LocalScan while filling the Allowlist used
 * by reads. The LocalScan holds files (page-relative path, absolute path, size), the folders
 * beneath which no file was recorded, and a count of files left out. The cases fix the JSON form
 * and which items add nothing. They also cover links inside a tree going unfollowed, the 500-file
 * limit and the inclusive size limit, and the ordering of dirs and files. Further cases check that
 * names which are not UTF-8 are replaced, that a 20000-deep walk leaks no descriptors, and how a
 * folder that can be listed but not entered is reported, running as an unprivileged user when
 * tests run as root.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cv/local_files/scan.hpp"
#include "fixture.hpp"

using namespace cv::local_files;
using lf_test::TempTree;

namespace {

std::vector<std::string> paths_of(const LocalScan& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.path);
  return out;
}

// Zero-padding makes name order match number order, so f007 sorts before f010.
std::string name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%03d", i);
  return buf;
}

TEST(LocalFilesScan, FolderFileAndEmptyFolderAnswerInFixedForm) {
  TempTree t;
  t.file("docs/a.txt", "twelve bytes");
  t.dir("docs/e");
  t.file("x.bin", "xy");
  t.dir("empty");
  // Every spelling yields the relative path "docs/a.txt"; only abs keeps the item as pasted, with
  // a slash added unless it already ends in one.
  for (std::string docs : {t.at("docs"), t.at("docs/"), t.at("docs//."), t.root() + "/./docs"}) {
    Allowlist allow;
    LocalScan s = scan({docs}, allow);
    std::string abs = docs + (docs.back() == '/' ? "" : "/") + "a.txt";
    cv::Json want = cv::Json::parse(R"({"files":[{"path":"docs/a.txt","abs":)" + cv::Json(abs).dump() +
                                    R"(,"size":12}],"dirs":["docs/e"],"skipped":0})");
    EXPECT_EQ(cv::dump_compact(to_json(s)), cv::dump_compact(want)) << docs;
  }
  Allowlist allow;
  // A file pasted alone takes its base name as its path, and the empty folder pasted twice appears
  // twice, so duplicates are not merged.
  LocalScan s = scan({t.at("x.bin"), t.at("empty"), t.at("empty")}, allow);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].path, "x.bin");
  EXPECT_EQ(s.files[0].abs, t.at("x.bin"));
  EXPECT_EQ(s.files[0].size, 2u);
  EXPECT_EQ(s.dirs, (std::vector<std::string>{"empty", "empty"}));
}

TEST(LocalFilesScan, ItemsWithoutNameLinksAndSpecialFilesAddNothing) {
  TempTree t;
  t.file("real/inside.txt", "data");
  t.file("plain.txt", "p");
  t.link("to_dir", t.at("real"));
  t.link("to_file", t.at("plain.txt"));
  ASSERT_EQ(::mkfifo(t.at("pipe").c_str(), 0600), 0);
  // Each item is root, empty, ".", a path ending in "..", missing, a link (even with "/" or "/."
  // after it), a fifo, or a file with a trailing slash.
  const std::vector<std::string> items = {
      "/", "", ".", t.at("real/.."), t.at("missing"), t.at("to_dir"), t.at("to_dir/"), t.at("to_dir/."),
      t.at("to_file"), t.at("pipe"), t.at("plain.txt/"),
  };
  for (const auto& item : items) {
    Allowlist allow;
    LocalScan s = scan({item}, allow);
    EXPECT_TRUE(s.files.empty() && s.dirs.empty() && s.skipped == 0) << item << " -> " << to_json(s).dump();
    EXPECT_EQ(allow.size(), 0u) << item;
  }
}

TEST(LocalFilesScan, LinksInsideATreeAreNeverFollowed) {
  TempTree t;
  t.file("outside/secret.txt", "s");
  t.dir("tree/only_links");
  t.link("tree/only_links/up", t.at("outside"));
  t.link("tree/only_links/file", t.at("outside/secret.txt"));
  // A link back to the tree would loop for ever if followed.
  t.link("tree/loop", t.at("tree"));
  ASSERT_EQ(::mkfifo(t.at("tree/only_links/pipe").c_str(), 0600), 0);
  Allowlist allow;
  LocalScan s = scan({t.at("tree")}, allow);
  EXPECT_TRUE(s.files.empty());
  // Both folders appear because no file was recorded beneath either; skipped stays 0, so links and
  // fifos are not counted as left out.
  EXPECT_EQ(s.dirs, (std::vector<std::string>{"tree", "tree/only_links"}));
  EXPECT_EQ(s.skipped, 0u);
}

TEST(LocalFilesScan, CountLimitKeepsFirstFilesInWalkOrderAndCountsTheRest) {
  TempTree t;
  // The files are created in reverse, yet the kept 500 are f000 to f499 by name.
  for (int i = 599; i >= 0; --i) t.file("many/" + name(i), "x");
  for (int i = 0; i < 300; ++i) t.file("b1/" + name(i), "x");
  for (int i = 0; i < 300; ++i) t.file("b2/" + name(i), "x");
  {
    Allowlist allow;
    LocalScan s = scan({t.at("many")}, allow);
    ASSERT_EQ(s.files.size(), 500u);
    EXPECT_EQ(s.files.front().path, "many/f000");
    EXPECT_EQ(s.files.back().path, "many/f499");
    EXPECT_EQ(s.skipped, 100u);
    EXPECT_TRUE(s.dirs.empty());
    EXPECT_EQ(allow.size(), 500u);
  }
  {
    Allowlist allow;
    // b2 is walked first and keeps all 300 files, while b1 keeps only 200 before the limit. The
    // answer is then sorted by path, so b1's 200 come first and b1's last 100 are the skipped
    // ones.
    LocalScan s = scan({t.at("b2"), t.at("b1")}, allow);  // page order decides, not names
    ASSERT_EQ(s.files.size(), 500u);
    EXPECT_EQ(s.files[0].path, "b1/f000");
    EXPECT_EQ(s.files[199].path, "b1/f199");
    EXPECT_EQ(s.files[200].path, "b2/f000");
    EXPECT_EQ(s.files[499].path, "b2/f299");
    EXPECT_EQ(s.skipped, 100u);
  }
}

TEST(LocalFilesScan, SizeLimitIsInclusiveAndOversizedFilesTakeNoPlace) {
  TempTree t;
  t.sized("sizes/exact", kMaxFileSize);
  t.sized("sizes/over", kMaxFileSize + 1);
  t.sized("big_only/huge", 20 * 1024 * 1024);
  Allowlist allow;
  LocalScan s = scan({t.at("sizes"), t.at("big_only")}, allow);
  ASSERT_EQ(paths_of(s), (std::vector<std::string>{"sizes/exact"}));
  EXPECT_EQ(s.files[0].size, kMaxFileSize);
  // Two are skipped: "over", one byte past the limit, and "huge".
  EXPECT_EQ(s.skipped, 2u);
  EXPECT_TRUE(s.dirs.empty()) << "a folder whose files were left out is not empty";

  // Past the count limit a huge file counts once.
  TempTree u;
  for (int i = 0; i < 500; ++i) u.file("d/" + name(i), "");
  // "zzz" comes after the 500 files, so it is past the count limit as well as too large, yet it
  // adds one to skipped, not two.
  u.sized("d/zzz", kMaxFileSize + 1);
  Allowlist allow2;
  EXPECT_EQ(scan({u.at("d")}, allow2).skipped, 1u);
}

TEST(LocalFilesScan, DirsAndFilesFollowTheirOrders) {
  TempTree t;
  t.dir("p/q/r");
  t.file("docs/a.txt", "1");
  t.file("docs/a/x", "2");
  std::vector<std::string> pasted = {t.at("p"), t.at("docs")};
  // Many files of one name pasted from different folders, in an order unlike their folders' names:
  // equal "path"s keep the order the walk listed them in.
  std::vector<std::string> same_name;
  for (int i = 0; i < 40; ++i) {
    // Since 17 and 40 share no factor, every folder from k0 to k39 is visited once: i=1 gives k17,
    // i=2 gives k34, i=3 gives k11.
    std::string folder = "k" + std::to_string((i * 17) % 40);
    same_name.push_back(t.file(folder + "/x.txt", "s"));
    pasted.push_back(same_name.back());
    if (i % 3 == 0) pasted.push_back(t.file(folder + "/w" + std::to_string(i), "w"));
  }
  Allowlist allow;
  LocalScan s = scan(pasted, allow);
  // p, p/q and p/q/r hold no files, so each is listed, parents before children.
  EXPECT_EQ(s.dirs, (std::vector<std::string>{"p", "p/q", "p/q/r"}));
  ASSERT_GE(s.files.size(), 2u);
  // "docs/a.txt" sorts before "docs/a/x" because '.' comes before '/' in byte order.
  EXPECT_EQ(s.files[0].path, "docs/a.txt");
  EXPECT_EQ(s.files[1].path, "docs/a/x");
  std::vector<std::string> listed_same;
  for (const auto& f : s.files)
    if (f.path == "x.txt") listed_same.push_back(f.abs);
  // All forty share the path "x.txt", and their abs values come out in pasting order, so the sort
  // keeps equal paths in walk order.
  EXPECT_EQ(listed_same, same_name);
  EXPECT_TRUE(std::is_sorted(s.files.begin(), s.files.end(),
                             [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; }));
}

TEST(LocalFilesScan, NamesThatAreNotUtf8BecomeReplacementCharacters) {
  TempTree t;
  t.file("raw/bad\xFFname", "z");
  Allowlist allow;
  LocalScan s = scan({t.at("raw")}, allow);
  ASSERT_EQ(s.files.size(), 1u);
  // The invalid byte becomes U+FFFD in both path and abs, so the answer is valid UTF-8 and the
  // JSON dump succeeds.
  EXPECT_EQ(s.files[0].path, "raw/bad\xEF\xBF\xBDname");
  EXPECT_EQ(s.files[0].abs, t.at("raw/bad\xEF\xBF\xBDname"));
  EXPECT_FALSE(to_json(s).dump().empty());
  // The text the page got reads the file the scan saw.
  EXPECT_EQ(std::get<std::string>(read_base64(s.files[0].abs, allow)), "eg==");
}

int open_fds() {
  int n = 0;
  // The count includes "." and ".." and the descriptor opendir itself holds; only the difference
  // before and after matters.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Far deeper than PATH_MAX allows by name: only descriptor-relative walking reaches the bottom.
TEST(LocalFilesScan, VeryDeepTreeIsWalkedWithoutStackOrDescriptorExhaustion) {
  TempTree t;
  constexpr int kDepth = 20000;
  // The chain is built one level at a time with mkdirat and openat, since its full path could not
  // be named.
  int fd = ::open(t.dir("deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(f, "abc", 3), 3);
  ::close(f);
  ASSERT_EQ(::mkdirat(fd, "empty", 0755), 0);
  ::close(fd);
  t.file("deep/side.txt", "1");  // met after the whole chain

  int before = open_fds();
  Allowlist allow;
  LocalScan s = scan({t.at("deep")}, allow);
  // An equal count shows that every descriptor opened during the walk was closed again.
  EXPECT_EQ(open_fds(), before);

  std::string chain = "deep";
  for (int i = 0; i < kDepth; ++i) chain += "/d";
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].path, chain + "/leaf");
  EXPECT_EQ(s.files[0].size, 3u);
  // "deep/side.txt" sorts after the chain, since 'd' comes before 's'.
  EXPECT_EQ(s.files[1].path, "deep/side.txt");
  // Only the innermost empty folder is listed; every folder in the chain has leaf beneath it.
  EXPECT_EQ(s.dirs, (std::vector<std::string>{chain + "/empty"}));
  EXPECT_EQ(s.skipped, 0u);
}

}  // namespace

namespace {

// Runs a scan as the user "nobody" when the tests run as root (as CI does), since root may enter
// any folder; returns the compact answer, or "" when the scan could not run.
std::string scan_as_unprivileged(const std::string& path) {
  // When not running as root, permissions already apply, so the scan runs in this process.
  if (::geteuid() != 0) {
    Allowlist allow;
    return cv::dump_compact(to_json(scan({path}, allow)));
  }
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups are dropped before the uid, because after giving up root the process could no longer
    // change them; exit code 2 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    Allowlist allow;
    std::string out = cv::dump_compact(to_json(scan({path}, allow)));
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any end other than exit code 0 returns "", so the comparison in the test fails.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// A folder that can be listed but not entered: its entries' metadata cannot be read, so none of
// them is recorded, and the folder itself counts as one under which nothing was found.
TEST(LocalFilesScan, FolderListedButNotEnteredRecordsNoEntry) {
  TempTree t;
  // The root must be searchable by others so the unprivileged child can reach F.
  ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
  t.dir("F/sub");
  t.file("F/file.txt", "x");
  // Mode 0444 allows listing but not entering, so the names sub and file.txt are visible but their
  // metadata is not.
  ASSERT_EQ(::chmod(t.at("F").c_str(), 0444), 0);
  std::string got = scan_as_unprivileged(t.at("F"));
  ::chmod(t.at("F").c_str(), 0755);
  EXPECT_EQ(got, R"({"files":[],"dirs":["F"],"skipped":0})");
}

}  // namespace
