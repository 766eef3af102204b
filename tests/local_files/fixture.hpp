/*
 * Gives tests a private scratch folder under TMPDIR, or /tmp when TMPDIR is unset or empty, with
 * helpers that create folders, files, sparse files of a set size and symbolic links by path
 * relative to its root. Each helper returns the absolute path it made, so creation feeds straight
 * into assertions. The destructor deletes the whole tree by running rm -rf in a forked child and
 * waiting for it.
 */
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace lf_test {

// A scratch folder, removed with everything in it (also trees too deep for path-based removal).
class TempTree {
 public:
  TempTree() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so the template lives in a mutable
    // std::string written through data().
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cv-lf-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
  }
  ~TempTree() {
    // If fork fails (pid below zero), nothing is removed and the destructor still does not throw.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("rm", "rm", "-rf", "--", root_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
  const std::string& root() const { return root_; }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  std::string dir(const std::string& rel) const {
    std::filesystem::create_directories(at(rel));
    return at(rel);
  }
  std::string file(const std::string& rel, const std::string& bytes) const {
    // Parents are made first, so a nested name such as "d/a.txt" works in a fresh root.
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << bytes;
    return at(rel);
  }
  // A sparse file of exactly `size` bytes.
  std::string sized(const std::string& rel, off_t size) const {
    std::string p = file(rel, "");
    if (::truncate(p.c_str(), size) != 0) throw std::runtime_error("truncate");
    return p;
  }
  std::string link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_symlink(target, at(rel));
    return at(rel);
  }

 private:
  std::string root_;
};

}  // namespace lf_test
