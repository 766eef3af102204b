#pragma once
// Shared by the fuzz targets: a failed expectation prints what went wrong and aborts, so libFuzzer
// keeps the input as a crash reproducer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace cvfuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "MISMATCH: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

inline void expect(bool cond, const char* what, std::string_view input) {
  if (!cond) fail(what, input);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at NUL bytes into at most `n` parts; the last part keeps any further NULs.
inline void split_nul(std::string_view text, std::string_view* parts, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 == n) {
      parts[i] = text;
      return;
    }
    const std::size_t nul = text.find('\0');
    parts[i] = text.substr(0, nul);
    text = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
  }
}

// A private home folder for the whole run (HOME and XDG_CONFIG_HOME point into it), removed at exit.
// Memory-backed where there is such a folder: unit writers sync every file they write.
inline std::filesystem::path private_home(const char* prefix) {
  namespace fs = std::filesystem;
  static fs::path dir;
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  dir = tmpl;
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  return dir;
}

}  // namespace cvfuzz
