/*
 * Checks the application context assembled by run::inner and run::build_context, the generated
 * default window icon, and that run::on_context_thread runs its function on another thread with a
 * large stack and ends the process when that function throws. The authority counts checked here
 * match the catalogue and grant sizes checked in the config tests.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "cv/config/context.hpp"

namespace cv::config {
namespace {

TEST(Context, InnerAssemblesTheRecord) {
  const std::uint8_t data[] = {1, 2, 3};
  const web::PhfEntry<web::Bytes> entries[] = {{"/index.html", data}};
  const web::Displacement pairs[] = {{0, 0}};
  web::EmbeddedFileTable table;
  // The key, displacement list and entries form an embedded file table with a single file; the
  // test later finds that key and that file again through ctx.assets.
  table.files = {0x1234, pairs, entries};

  const AppContext ctx = run::inner(table, {"core();", "plugin();"});
  EXPECT_EQ(ctx.config.version, "0.3.23");
  EXPECT_EQ(ctx.package.version.to_string(), "0.3.23");
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.authority.catalogue.size(), 14u);
  EXPECT_EQ(ctx.authority.allowed_commands.size(), 103u);
  EXPECT_TRUE(ctx.authority.denied_commands.empty());
  EXPECT_TRUE(ctx.authority.command_scopes.empty());
  EXPECT_TRUE(ctx.authority.global_scopes.empty());
  EXPECT_FALSE(ctx.authority.has_app_manifest);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_EQ(ctx.assets->files.key, 0x1234u);
  ASSERT_NE(web::find_entry(ctx.assets->files, "/index.html"), nullptr);
  EXPECT_EQ(ctx.global_scripts, (std::vector<std::string>{"core();", "plugin();"}));
}

TEST(Context, DefaultWindowIcon) {
  const WindowIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // A mark on a transparent background: transparent corners, some opaque pixels, and (straight
  // alpha) every transparent pixel all zero.
  std::size_t opaque = 0;
  // Steps one RGBA pixel at a time; i / 4 is the pixel index reported on failure, and 32 x 32
  // pixels of 4 bytes give the 4096 checked above.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    if (icon.rgba[i + 3] == 0xFF) ++opaque;
    else EXPECT_EQ(icon.rgba[i] | icon.rgba[i + 1] | icon.rgba[i + 2] | icon.rgba[i + 3], 0) << i / 4;
  }
  EXPECT_GT(opaque, 100u);
  // Alpha of the first pixel and of the last, two opposite corners.
  EXPECT_EQ(icon.rgba[3], 0);
  EXPECT_EQ(icon.rgba[4095], 0);
}

TEST(ContextThread, RunsOnAThreadWithAnEightMebibyteStack) {
  // Shrink the default thread stack so only an explicit size can pass.
  pthread_attr_t small, saved;
  // The saved default is put back after the call so later tests keep the normal stack size.
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&small), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&small, 256 * 1024), 0);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);

  std::thread::id ran_on;
  std::size_t stack = 0;
  // The test reads ran_on and stack right after this call, so it relies on on_context_thread
  // returning only once the function has finished.
  run::on_context_thread([&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
  });
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&saved);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, BuildContextHandsTheRecordBack) {
  const AppContext ctx = run::build_context(web::EmbeddedFileTable{}, {"s"});
  EXPECT_EQ(ctx.authority.allowed_commands.size(), 103u);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_EQ(ctx.global_scripts->size(), 1u);
}

TEST(ContextThreadDeathTest, AFailureWhileBuildingEndsTheProcessWith101) {
  // The threadsafe style re-runs the test binary for the child process, which is needed once other
  // threads exist. The expected text is matched against the child's stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run::on_context_thread([] { throw std::runtime_error("boom"); }), ::testing::ExitedWithCode(101),
              "panicked during creation: boom\n");
}

}  // namespace
}  // namespace cv::config
