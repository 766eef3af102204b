// Runs the redirect fuzz target's per-input function outside libFuzzer over its corpus and checks
// that each input ends every thread and socket it started before the next begins. A server that
// outlives its input answers the next input's requests from its own script, and its memory is still
// in use at the leak check: findings that never replay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../time_scale.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

struct Held {
  std::size_t threads = 0;
  std::size_t sockets = 0;
  bool operator==(const Held&) const = default;
};

std::size_t entries(const char* dir, bool sockets_only) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!sockets_only) {
      ++n;
      continue;
    }
    char target[64] = {};
    const ssize_t len = ::readlink(e.path().c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
  }
  return n;
}

Held held() { return {entries("/proc/self/task", false), entries("/proc/self/fd", true)}; }

// A joined thread leaves the task list a moment after its joiner wakes: wait for that, no longer.
bool back_to(const Held& before, Held& now) {
  const auto end = std::chrono::steady_clock::now() + test_time::deadline(std::chrono::seconds(2));
  while (!((now = held()) == before)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<fs::path> inputs(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) found.push_back(e.path());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(FuzzInputEnds, EachRedirectInputEndsItsServersThreadsAndSockets) {
  const std::vector<fs::path> files = inputs(CV_REDIRECT_CORPUS);
  ASSERT_FALSE(files.empty());
  // Taken before the target sets up: nothing of its own may run between inputs either.
  const Held before = held();
  int argc = 0;
  char** argv = nullptr;
  LLVMFuzzerInitialize(&argc, &argv);
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    Held now;
    EXPECT_TRUE(back_to(before, now)) << file.filename() << " left "
                                      << static_cast<long>(now.threads) - static_cast<long>(before.threads)
                                      << " threads and "
                                      << static_cast<long>(now.sockets) - static_cast<long>(before.sockets)
                                      << " sockets behind";
  }
}

}  // namespace
