/*
 * Helpers shared by the update tests. They read and write whole files, make temporary folders that
 * remove themselves, run programs quietly, base64-encode bytes, make minisign key pairs, set
 * environment variables for a scope, and build deflated, chunked and deterministic payloads. Feed
 * starts a Python server process that writes its ports and CA into ports.json in its state folder.
 * Afterwards the test steers it only through files: content under root, faults.json, raw response
 * files, and the requests.jsonl it appends to.
 */
#pragma once
// Test support: temporary folders, running tools, minisign keys made at test time, and the
// loopback release feed stand-in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cv/core/json.hpp"
#include "cv/update/package.hpp"
#include "../time_scale.hpp"

extern char** environ;

namespace cvtest {
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which the
// log searches rely on.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates or creates the file but not its parent folders, so callers create those first.
inline void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cv-update-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, which is why it gets the string's own buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the folder is already gone.
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

// A sealed package holding `bytes`, read from a file the way the cache is read.
inline cv::update_download::SealedPackage sealed(std::string_view bytes) {
  TempDir dir;
  spit(dir / "package", bytes);
  // std::get throws if read_sealed answers with anything other than a sealed package.
  return std::get<cv::update_download::SealedPackage>(cv::update_download::read_sealed(dir / "package"));
}

// Runs a program with an argument vector; output goes to /dev/null. Answers the exit status.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes char* const arguments but does not change them, so the const_cast only
  // satisfies the signature.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 covers both a failed spawn and a child that ended by a signal instead of exiting.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each full group of three bytes gives four characters; a leftover single byte ends with "==" and
// a leftover pair with "=". For example, four input bytes give eight characters ending "==".
inline std::string b64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// A minisign key pair without password, made by the minisign tool.
struct KeyPair {
  fs::path pub, sec;
  std::string pubkey_b64;  // the configuration's form
  explicit KeyPair(const fs::path& dir, const std::string& name = "release") {
    fs::create_directories(dir);
    pub = dir / (name + ".pub");
    sec = dir / (name + ".key");
    // -W makes a key with no password and -f overwrites existing files, so a second KeyPair in the
    // same folder replaces the first.
    if (run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
    // The whole public key file is encoded, comment line included.
    pubkey_b64 = b64(slurp(pub));
  }
  // Signs `file` and answers the manifest's form of the signature (base64 of the .minisig file).
  std::string sign(const fs::path& file, bool legacy = false) const {
    // For file "pkg" and key "release.pub" this gives "pkg.release.minisig" or
    // "pkg.release.legacy.minisig", so each key and each mode writes its own signature file.
    const std::string sig = file.string() + "." + pub.stem().string() + (legacy ? ".legacy" : "") + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig};
    // Inserted right after "-S".
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
    return b64(slurp(sig));
  }
};

// Sets an environment variable for the life of the object.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  // Remembers any prior value; a nullopt value unsets the variable, and the destructor puts back
  // the prior value or unsets it.
  EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// The release feed stand-in, one process per fixture.
class Feed {
 public:
  TempDir dir;
  fs::path root, state;
  int https_port = 0, http_port = 0, proxy_port = 0;
  std::string ca;

  // The deadline is scaled by test_time::deadline, and polling every 20 ms stops early with an
  // error if the child exits before writing ports.json.
  explicit Feed(double stall_seconds = 30) {
    root = dir / "root";
    state = dir / "state";
    fs::create_directories(root);
    std::vector<std::string> argv = {"/usr/bin/python3", CV_FEED_SCRIPT, "--root", root.string(), "--state",
                                     state.string(), "--stall-seconds", std::to_string(stall_seconds)};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start the feed");
    }
    const auto deadline = std::chrono::steady_clock::now() + test_time::deadline(std::chrono::seconds(30));
    while (!fs::exists(state / "ports.json")) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("feed exited at start");
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("feed did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto ports = cv::Json::parse(slurp(state / "ports.json"));
    https_port = ports["https"];
    http_port = ports["http"];
    proxy_port = ports["proxy"];
    ca = ports["ca"];
  }
  // SIGTERM followed by a blocking wait reaps the child so no zombie outlives the fixture.
  ~Feed() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port) + path; }
  std::string http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
  }
  void put(const std::string& path, std::string_view bytes) const {
    // The path must start with "/", which is dropped so it nests under root: "/a/b.json" becomes
    // root/a/b.json.
    fs::path p = root / path.substr(1);
    fs::create_directories(p.parent_path());
    spit(p, bytes);
  }
  // Replaces the whole fault set each call, as a JSON object from name to a list of strings.
  void faults(const std::map<std::string, std::vector<std::string>>& f) const {
    cv::Json j = cv::Json::object();
    for (auto& [k, v] : f) j[k] = v;
    spit(state / "faults.json", j.dump());
  }
  std::vector<cv::Json> requests() const {
    std::vector<cv::Json> out;
    std::ifstream in(state / "requests.jsonl");
    std::string line;
    // One JSON object per line, blank lines skipped; a missing log yields an empty list.
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(cv::Json::parse(line));
    }
    return out;
  }
  // A response the feed sends as it is at the next request (see the fault "raw:").
  std::string raw(const std::string& name, std::string_view response) const {
    // The returned "raw:name" token is what goes into a faults list to make the server send these
    // bytes.
    spit(state / name, response);
    return "raw:" + name;
  }
  void clear_log() const {
    std::error_code ec;
    fs::remove(state / "requests.jsonl", ec);
  }

 private:
  pid_t pid_ = -1;
};

// `bytes` deflated: `wbits` 31 for a gzip member, 15 for zlib's wrapper, -15 for raw deflate.
inline std::string zcode(std::string_view bytes, int wbits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// `body` framed as chunks of at most 4 KiB, then the last chunk and `trailer` lines.
inline std::string chunked(std::string_view body, std::string_view trailer = "") {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 4096) {
    const auto piece = body.substr(at, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + std::string(piece) + "\r\n";
  }
  // For 5000 bytes this gives "1000\r\n" with 4096 bytes, then "388\r\n" with 904 bytes, then
  // "0\r\n", the trailer and a final "\r\n".
  return out + "0\r\n" + std::string(trailer) + "\r\n";
}

// Deterministic package bytes of a given size.
inline std::string package_bytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace cvtest
