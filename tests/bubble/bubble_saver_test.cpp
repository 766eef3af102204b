#include <random>
#include <thread>

#include "cv/bubble/thread_timers.hpp"
#include "fakes.hpp"
#include "../time_scale.hpp"

namespace cv::bubble::testing {
namespace {

class BubbleSaver : public BubbleTest {
 protected:
  std::optional<std::pair<int, int>> saved() {
    if (!std::filesystem::exists(prefs_path())) return std::nullopt;
    DesktopPrefs p = read_prefs();
    if (!p.bubble_x || !p.bubble_y) return std::nullopt;
    return std::make_pair(*p.bubble_x, *p.bubble_y);
  }
};

TEST_F(BubbleSaver, SinglePositionIsWrittenAtTheThirdTick) {
  bubble->schedule_position_save(10, -20);
  timers.advance(359ms);
  EXPECT_EQ(saved(), std::nullopt);
  timers.advance(1ms);
  EXPECT_EQ(saved(), std::make_pair(10, -20));
  EXPECT_EQ(timers.pending(), 0u);  // the saver has ended
}

TEST_F(BubbleSaver, BurstGivesOneWriteOfTheLastPosition) {
  for (int i = 1; i <= 4; ++i) {
    bubble->schedule_position_save(i, i * 10);
    timers.advance(100ms);
  }
  // The last one came at 300 ms; the first tick 350 ms after it is at 720 ms.
  timers.advance(319ms);
  EXPECT_EQ(saved(), std::nullopt);
  timers.advance(1ms);
  EXPECT_EQ(saved(), std::make_pair(4, 40));
}

TEST_F(BubbleSaver, QuietPeriodIncludes350) {
  bubble->schedule_position_save(1, 1);
  timers.advance(10ms);
  bubble->schedule_position_save(2, 2);
  timers.advance(349ms);  // the tick at 360 ms is exactly 350 ms after the last position
  EXPECT_EQ(saved(), std::nullopt);
  timers.advance(1ms);
  EXPECT_EQ(saved(), std::make_pair(2, 2));
}

TEST_F(BubbleSaver, LaterPositionStartsANewSaver) {
  bubble->schedule_position_save(1, 1);
  timers.advance(400ms);
  EXPECT_EQ(saved(), std::make_pair(1, 1));
  bubble->schedule_position_save(2, 2);
  timers.advance(359ms);
  EXPECT_EQ(saved(), std::make_pair(1, 1));
  timers.advance(1ms);
  EXPECT_EQ(saved(), std::make_pair(2, 2));
}

TEST_F(BubbleSaver, BrokenOrMissingFileGetsDefaultsWithThePosition) {
  for (const char* content : {"{not json", ""}) {
    SCOPED_TRACE(content);
    std::filesystem::remove(prefs_path());
    if (*content) {
      std::ofstream(prefs_path()) << content;
    }
    bubble->schedule_position_save(5, 6);
    timers.advance(1s);
    std::ifstream in(prefs_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"workspace":null,"keep_awake":false,"bubble_visible":true,"bubble_x":5,"bubble_y":6})");
  }
}

TEST_F(BubbleSaver, OtherKeysAreKept) {
  update_prefs([](DesktopPrefs& p) {
    p.keep_awake = true;
    p.bubble_visible = false;
    p.workspace = "/home/u/ws";
  });
  bubble->schedule_position_save(7, 8);
  timers.advance(1s);
  DesktopPrefs p = read_prefs();
  EXPECT_TRUE(p.keep_awake);
  EXPECT_FALSE(p.bubble_visible);
  EXPECT_EQ(p.workspace, "/home/u/ws");
  EXPECT_EQ(p.bubble_x, 7);
}

// Real threads and real time: positions queued while the saver is writing must never be lost.
TEST_F(BubbleSaver, LastPositionAlwaysLandsWithRealThreads) {
  static ThreadTimers real_timers;  // its thread is never joined, like in the shell
  Bubble real(platform, real_timers);
  std::mt19937 rng(42);
  std::pair<int, int> last{0, 0};
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 60; ++i) {
      last = {round * 1000 + i, -i};
      real.schedule_position_save(last.first, last.second);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    // A pause long enough for a write, so the next burst meets a saver at work.
    std::this_thread::sleep_for(std::chrono::milliseconds(340 + rng() % 60));
  }
  auto deadline = std::chrono::steady_clock::now() + test_time::deadline(std::chrono::seconds(10));
  while (saved() != last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(saved(), last);
  // Let the saver finish before `real` goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace cv::bubble::testing
