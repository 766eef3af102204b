// How much does `ensure` cost when the server already answers? Compared with
// one bare loopback GET against the same server, measured in the same run.
//
// Setup: a temp HOME with a user unit written by another installer (so there
// is nothing to refresh, install or start) whose port is served by a small
// in-process HTTP server; "admin.json" holds a key so the probe also runs the
// key check. `ensure` then does: unit discovery (runs `id`), the probe, the
// ready record. Prints medians and the ratio ensure / GET, the first ensure
// of the process on its own, and how often `id` ran.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cv/service/http.hpp"
#include "cv/service/node.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void loop() {
    char buf[2048];
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string body = req.starts_with("GET /healthz ") ? R"({"status":"ok"})" : R"({"ok":true})";
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class F>
double median_us(int n, F f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  char tmpl[] = "/tmp/cv-svc-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // Our own user, never the system paths (CI runs as root).
  // The fake `id` behind a wrapper that counts its runs.
  const fs::path id_runs = root / "id-runs";
  write(root / "bin" / "id", "#!/bin/sh\necho run >> '" + id_runs.string() + "'\nexec '" + CV_FAKE_ID_DIR +
                                 "/id' \"$@\"\n");
  fs::permissions(root / "bin" / "id", fs::perms::owner_all);
  std::string path = (root / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  auto runs_of_id = [&] {
    std::ifstream in(id_runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  setenv("CORVANE_STATE_DIR", (root / "state").c_str(), 1);
  unsetenv("FAKE_ID_UID");

  Server server;
  const fs::path data = root / "data";
  write(data / "admin.json", R"({"apiKey":"bench-key"})");
  write(root / "home" / ".config" / "systemd" / "user" / "corvane.service",
        "[Service]\nWorkingDirectory=" + data.string() + "\nExecStart=/opt/other/launcher serve --port " +
            std::to_string(server.port()) + "\n");

  // The first ensure of the process, which also makes sure the fast path is what we measure.
  auto t0 = Clock::now();
  auto node = cv::service::ensure("/tmp");
  double first = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  int first_runs = runs_of_id();
  if (node.http != cv::service::http_url(server.port()) || node.child || node.error) {
    std::fprintf(stderr, "setup failed: ensure answered %s\n", node.http.c_str());
    fs::remove_all(root);
    return 1;
  }
  cv::service::http_get(server.port(), "/healthz");

  double get = median_us(n, [&] { cv::service::http_get(server.port(), "/healthz"); });
  double ens = median_us(n, [&] { cv::service::ensure("/tmp"); });
  int later_runs = runs_of_id() - first_runs;
  std::printf("bare loopback GET  median %10.1f us\n", get);
  std::printf("ensure (first)            %10.1f us   runs of id: %d\n", first, first_runs);
  std::printf("ensure (healthy)   median %10.1f us   runs of id in %d more: %d\n", ens, n, later_runs);
  std::printf("ratio first/GET    %10.1f\n", first / get);
  std::printf("ratio ensure/GET   %10.1f\n", ens / get);
  fs::remove_all(root);
  return 0;
}
