// Saving where the save dialog pointed, with the dialog standing in for the user's choice: the
// kind of file that is there decides what is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "cv/local_files/pickers.hpp"
#include "fixture.hpp"
#include "../time_scale.hpp"

using namespace cv::local_files;
using lf_test::TempTree;

namespace {

// The desktop's save dialog, answered at once with a fixed choice.
struct ChosenPath : Dialogs {
  std::string chosen;
  explicit ChosenPath(std::string path) : chosen(std::move(path)) {}
  void pick_folder(DialogCallback done) override { done(std::nullopt); }
  void save_file(const std::string&, DialogCallback done) override { done(chosen); }
};

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The answer of a save onto `path`; a save that blocks fails the test, and is then released by
// opening the pipe it waits on for reading.
std::string save_onto(const std::string& path) {
  auto saving = std::async(std::launch::async, [path] {
    ChosenPath dialogs(path);
    auto r = save_download_file(dialogs, "x", "QUJD");
    if (auto* f = std::get_if<Failure>(&r)) return f->text;
    return "saved " + std::get<std::optional<std::string>>(r).value_or("nothing");
  });
  if (saving.wait_for(test_time::deadline(std::chrono::seconds(10))) != std::future_status::ready) {
    ADD_FAILURE() << "the save onto " << path << " blocked";
    int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    std::string answer = saving.get();
    if (release >= 0) ::close(release);
    return answer;
  }
  return saving.get();
}

TEST(LocalFilesSave, OnlyARegularFileIsCreatedOrReplaced) {
  TempTree t;
  std::string quiet_pipe = t.at("quiet.fifo");
  std::string read_pipe = t.at("read.fifo");
  ASSERT_EQ(::mkfifo(quiet_pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(read_pipe.c_str(), 0600), 0);
  int reader = ::open(read_pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string target = t.file("target.txt", "kept");
  std::string link = t.link("link.txt", target);
  std::string folder = t.dir("folder");
  std::string existing = t.file("existing.txt", "a much longer earlier content");

  const std::string refused = std::string(kWriteFailedPrefix) + kTargetNotRegular;
  const std::pair<std::string, std::string> cases[] = {
      {quiet_pipe, refused},  // no reader: opening it for writing would wait for ever
      {read_pipe, refused},   // a reader: the bytes would go to whoever listens
      {"/dev/null", refused},
      {folder, refused},
      {link, std::string(kWriteFailedPrefix) + kTargetIsLink},
      {existing, "saved " + existing},
      {t.at("new.txt"), "saved " + t.at("new.txt")},
      {t.at("missing/new.txt"), std::string(kWriteFailedPrefix) + "No such file or directory (os error 2)"},
  };
  for (const auto& [path, answer] : cases) EXPECT_EQ(save_onto(path), answer) << path;

  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "bytes went into the pipe";
  ::close(reader);
  EXPECT_EQ(text_of(target), "kept") << "written through the link";
  EXPECT_EQ(text_of(existing), "ABC");
  EXPECT_EQ(text_of(t.at("new.txt")), "ABC");
  EXPECT_TRUE(std::filesystem::is_fifo(quiet_pipe));
}

}  // namespace
