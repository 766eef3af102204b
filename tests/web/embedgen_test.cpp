#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the generator with these arguments; answers its exit status.
int run_embedgen(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(CV_EMBEDGEN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(CV_EMBEDGEN, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Embedgen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-embedgen-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Embedgen, CleanRunsGiveByteIdenticalOutput) {
  // Two runs into separate folders, plus a run over a copy of the input at another place, which
  // catches absolute paths or directory listing order leaking into the output.
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "two");
  fs::create_directories(dir_ / "three");
  fs::create_directories(dir_ / "elsewhere");
  fs::copy(CV_FIXTURE_DIR, dir_ / "elsewhere" / "dist", fs::copy_options::recursive);

  ASSERT_EQ(run_embedgen({CV_FIXTURE_DIR, (dir_ / "one" / "table.cpp").string()}), 0);
  ASSERT_EQ(run_embedgen({CV_FIXTURE_DIR, (dir_ / "two" / "table.cpp").string()}), 0);
  ASSERT_EQ(run_embedgen({(dir_ / "elsewhere" / "dist").string(), (dir_ / "three" / "table.cpp").string()}), 0);

  const std::string one = cv::web::test::read_bytes(dir_ / "one" / "table.cpp");
  EXPECT_GT(one.size(), 1000u);
  EXPECT_EQ(one, cv::web::test::read_bytes(dir_ / "two" / "table.cpp"));
  EXPECT_EQ(one, cv::web::test::read_bytes(dir_ / "three" / "table.cpp"));
  EXPECT_EQ(one.find(CV_FIXTURE_DIR), std::string::npos);
}

TEST_F(Embedgen, BadArgumentsFailWithoutOutput) {
  const fs::path out = dir_ / "table.cpp";
  EXPECT_EQ(run_embedgen({(dir_ / "missing").string(), out.string()}), 1);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(run_embedgen({CV_FIXTURE_DIR}), 2);
  EXPECT_EQ(run_embedgen({"--function", "not-an-identifier", CV_FIXTURE_DIR, out.string()}), 2);
  EXPECT_FALSE(fs::exists(out));
  // A file name that is not UTF-8 cannot become a path of the table.
  fs::create_directories(dir_ / "in");
  { std::ofstream(dir_ / "in" / "bad\xFF.js") << "x"; }
  EXPECT_EQ(run_embedgen({(dir_ / "in").string(), out.string()}), 1);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
