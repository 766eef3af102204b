// Shared fixtures of the service unit tests: a hermetic environment and a
// tiny loopback HTTP server that plays the agent server.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../time_scale.hpp"
#include "cv/service/probe.hpp"

namespace svc_test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Temp HOME, XDG_CONFIG_HOME and CORVANE_STATE_DIR; pauses are recorded
// instead of slept. The environment is restored afterwards.
class ServiceEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-svc-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* n : {"HOME", "XDG_CONFIG_HOME", "CORVANE_STATE_DIR", "PATH", "ADMIN_API_KEY",
                          "CORVANE_NODE_BIN", "CORVANE_SERVER_ENTRY", "FAKE_ID_UID", "FAKE_ID_FAIL",
                          "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "TMPDIR", "TEMP", "TMP", "SHELL",
                          "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    setenv("CORVANE_STATE_DIR", (root_ / "state").c_str(), 1);
    unsetenv("ADMIN_API_KEY");
    // No systemd manager of the machine answers for the units of a test.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-session-bus").string()).c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_ / "no-system-bus").string()).c_str(), 1);
    fs::create_directories(root_ / "home");
    cv::service::unit_detail::forget_uid();
    cv::service::set_sleep_hook([this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu_);
      pauses_.push_back(d.count());
    });
  }
  void TearDown() override {
    cv::service::set_sleep_hook({});
    cv::service::unit_detail::forget_uid();
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
    fs::remove_all(root_);
  }
  std::vector<long long> pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }
  fs::path root_;
  std::mutex mu_;
  std::vector<long long> pauses_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A listening socket on 127.0.0.1 at a port the kernel picks; `port` gets that port.
inline int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One scripted answer: pieces written with a pause before each; the
// connection then closes, or stays open until the client goes away.
struct Script {
  std::vector<std::pair<int, std::string>> pieces;  // (pause ms, bytes)
  bool hold_open = false;
};

// Loopback server on a kernel-chosen port. The handler sees the request head.
class FakeServer {
 public:
  explicit FakeServer(std::function<Script(const std::string&)> handler) : handler_(std::move(handler)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string req;
    char buf[1024];
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    Script s = handler_(req);
    for (auto& [ms, bytes] : s.pieces) {
      if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (s.hold_open) {
      // Until the client closes (or 3 s pass).
      timeval t3{3, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t3, sizeof t3);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(c);
  }

  std::function<Script(const std::string&)> handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// A listener that answers one byte every half second and never finishes:
// it drips until the client goes away, the server is destroyed, or a minute
// has passed (so a client without an overall deadline is held that long).
class DripServer {
 public:
  DripServer() {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        conns_.emplace_back([this, c] {
          for (int i = 0; i < 120 && !stop_; ++i) {
            if (::send(c, i == 0 ? "H" : "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
          ::close(c);
        });
      }
    });
  }
  ~DripServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

inline Script reply(int status, const std::string& body) {
  return Script{{{0, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body}}};
}

// Gone and reaped: no such process, not even a zombie.
inline bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
// Gone, or a zombie waiting for whoever adopted it: it runs no more.
inline bool ended(int pid) {
  if (gone(pid)) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Polls `f` until it holds, for at most `limit` (scaled); false when it never did.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + test_time::deadline(limit);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A port on which nothing listens (bound once, then released).
inline std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace svc_test
