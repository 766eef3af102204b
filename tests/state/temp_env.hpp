/*
 * Gives each test a fresh /tmp folder, points HOME at it and clears CORVANE_STATE_DIR. It records
 * the old values and the working directory first, so TearDown can restore them and delete the
 * folder.
 */
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

// A temporary folder used as HOME (and, unless told otherwise, as nothing else); restores the
// environment afterwards.
class TempEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-state-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl must be a writable array.
    root_ = mkdtemp(tmpl);
    cwd_ = std::filesystem::current_path();
    save("HOME");
    save("CORVANE_STATE_DIR");
    setenv("HOME", root_.c_str(), 1);
    unsetenv("CORVANE_STATE_DIR");
  }
  void TearDown() override {
    // The working directory is restored before remove_all, because tests may have changed into
    // root_.
    std::filesystem::current_path(cwd_);
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }
  // The optional tells unset apart from set-to-empty, so TearDown can unset a variable instead of
  // emptying it.
  void save(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::path root_, cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
