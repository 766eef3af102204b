// The update download's redirects and content codings, through libcurl against a loopback server
// that answers with the responses the input describes. Beside "no crash, no hang": no request asks
// for a content coding and each carries the resume range; a download that succeeds holds exactly the
// bytes of the last response the server gave (a 2xx), appended to the partial file only for a 206
// (a content coding, or a transfer coding other than chunked, is refused);
// no redirect's body and nothing from a scheme other than http is ever kept; an error is a text a
// page can show.
//
// Input: a control byte (bits 0-1: the partial file's length class), then NUL-separated responses,
// each: a status selector, a flags byte, a Location selector, then its body (for the raw Location,
// the body's first line is the Location).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common.hpp"
#include "cv/core/utf8.hpp"
#include "cv/update/download.hpp"

namespace ud = cv::update_download;

namespace {

constexpr std::size_t kMaxResponses = 5;

// One request as the server read it, and what it answered.
struct Served {
  std::string head;  // request line and headers, lower-cased names untouched
  int status = 0;
  std::string body;  // the body's bytes as the client should store them (framing undone)
};

struct Script {
  std::vector<std::string> responses;  // whole responses, written as they stand
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  std::vector<Served> served;
};

int g_closed_port = 0;  // a port where nothing listens

// A pipe that every wait of the server polls beside its own descriptor: once raised, a wait that
// would block ends at once, while what is already there (a request's bytes, a queued connection) is
// still taken.
class StopPipe {
 public:
  StopPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  ~StopPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  void raise() const { (void)!::write(fds_[1], "x", 1); }
  // Waits for `events` on fd; false when stopped first, timed out or broken.
  bool wait(int fd, short events, int timeout_ms) const {
    pollfd p[2] = {{fd, events, 0}, {fds_[0], POLLIN, 0}};
    return ::poll(p, 2, timeout_ms) > 0 && (p[0].revents & events) != 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

int listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
  return ntohs(a.sin_port);
}

// The loopback server of one input: its own listener, and a thread per connection, so a connection
// that never sends holds up no other. Everything it started (threads, connections, the listener) ends
// in its destructor, before the next input: a late connection of one input never meets the next's
// script.
class Server {
 public:
  Server() : listener_(listen_loopback()), port_(port_of(listener_)) {
    acceptor_ = std::thread([this] { serve(); });
  }
  ~Server() { finish(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // What the next connections are answered (the Locations name the port, so the script comes second).
  void play(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Ends every thread and connection, then says what was served.
  std::vector<Served> finish() {
    if (listener_ >= 0) {
      stop_.raise();
      acceptor_.join();
      for (std::thread& t : connections_) t.join();
      for (int fd : fds_) ::close(fd);
      ::close(listener_);
      listener_ = -1;
    }
    return script_.served;
  }

 private:
  void serve() {
    while (stop_.wait(listener_, POLLIN, -1)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      fds_.push_back(fd);  // only this thread adds, and the destructor reads after joining it
      connections_.emplace_back([this, fd] { answer(fd); });
    }
  }

  std::string read_head(int fd) const {
    std::string head;
    char buf[4096];
    // A TLS hello (a redirect to https on this plain server) has no end of head to wait for.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && (head.empty() || head[0] != 0x16)) {
      if (!stop_.wait(fd, POLLIN, 1000)) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }

  // One connection: reads the request, answers the script's next response (404 past its end).
  void answer(int fd) {
    Served s;
    s.head = read_head(fd);
    std::string text = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    s.status = 404;
    {
      std::lock_guard lock(mu_);
      const std::size_t i = script_.served.size();
      if (i < script_.responses.size()) {
        text = script_.responses[i];
        s.status = script_.statuses[i];
        s.body = script_.bodies[i];
      }
      script_.served.push_back(s);
    }
    std::size_t done = 0;
    while (done < text.size() && stop_.wait(fd, POLLOUT, 1000)) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);  // the client sees the end now; the descriptor closes with the server
  }

  mutable std::mutex mu_;
  Script script_;
  StopPipe stop_;
  int listener_;
  int port_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
};

const int kStatuses[] = {200, 206, 301, 302, 303, 307, 308, 300, 304, 305, 416, 404, 500, 204, 299, 399};
const char* kCodings[] = {nullptr, "gzip", "deflate", "br", "zstd", "identity", "gzip, gzip", "x-unknown"};

std::string location(std::uint8_t selector, std::size_t i, std::string_view raw, int port) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string path = "/p" + std::to_string(i + 1);
  switch (selector % 11) {
    case 0: return path;
    case 1: return "http://" + self + path;
    case 2: return "//" + self + path;
    case 3: return "https://" + self + path;
    case 4: return "file:///etc/hostname";
    case 5: return "ftp://" + self + path;
    case 6: return "data:,hello";
    case 7: return "";
    case 8: return "http://127.0.0.1:" + std::to_string(g_closed_port) + "/";
    case 9: return "HTTP://" + self + "/a/../" + path;
    default: {
      std::string out;  // line breaks would start another header
      for (char c : raw.substr(0, raw.find('\n')))
        if (c != '\r' && c != '\n' && c != '\0') out += c;
      return out;
    }
  }
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Builds response `i` of the input into the script.
void add_response(Script& sc, std::string_view part, std::size_t i, std::uint64_t offset, int port) {
  const std::uint8_t sel = part.size() > 0 ? static_cast<std::uint8_t>(part[0]) : 0;
  const std::uint8_t flags = part.size() > 1 ? static_cast<std::uint8_t>(part[1]) : 0;
  const std::uint8_t where = part.size() > 2 ? static_cast<std::uint8_t>(part[2]) : 0;
  std::string body(part.size() > 3 ? part.substr(3) : std::string_view{});
  const int status = kStatuses[sel % std::size(kStatuses)];
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (flags & 4) head += "Location: " + location(where, i, body, port) + "\r\n";
  if (const char* coding = kCodings[(flags >> 3) & 7]) head += std::string("Content-Encoding: ") + coding + "\r\n";
  if (flags & 64) {
    head += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + body.size()) + "/" +
            std::to_string(offset + body.size()) + "\r\n";
  }
  std::string stored = body;
  std::string framed;
  if (status == 204) {  // no body, whatever the headers would say
    sc.responses.push_back(head + "\r\n");
    sc.statuses.push_back(status);
    sc.bodies.emplace_back();
    return;
  }
  switch (flags & 3) {
    case 0:  // exact length
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      framed = body;
      break;
    case 1:  // chunked, optionally also named as gzip-coded in transfer
      head += (flags & 128) ? "Transfer-Encoding: gzip, chunked\r\n" : "Transfer-Encoding: chunked\r\n";
      framed = chunked(body, 1 + where % 7);
      break;
    case 2:  // ended by the close
      framed = body;
      break;
    default:  // a length that does not match: a longer one leaves the body short, a shorter one cuts it
      if (flags & 128) {
        head += "Content-Length: " + std::to_string(body.size() + 1 + where % 5) + "\r\n";
      } else {
        const std::size_t cut = body.empty() ? 0 : where % body.size();
        head += "Content-Length: " + std::to_string(cut) + "\r\n";
        stored = body.substr(0, cut);
      }
      framed = body;
      break;
  }
  sc.responses.push_back(head + "\r\n" + framed);
  sc.statuses.push_back(status);
  sc.bodies.push_back(stored);
}

bool has_header(std::string_view head, std::string_view lower_name) {
  std::string low(head);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low.find("\r\n" + std::string(lower_name) + ":") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const std::filesystem::path home = cvfuzz::private_home("download-redirect-fuzz");
  // Straight to the loopback server, and an empty trust store: reading the system's for every
  // https hop (which only ever meets this plain server) costs more than the rest of a run.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "SSL_CERT_FILE"})
    ::unsetenv(name);
  std::filesystem::create_directories(home / "certs");
  ::setenv("SSL_CERT_DIR", (home / "certs").c_str(), 1);
  const int closed = listen_loopback();
  g_closed_port = port_of(closed);
  ::close(closed);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string_view input = cvfuzz::as_text(data, size);
  std::string_view parts[kMaxResponses + 1];
  cvfuzz::split_nul(input.substr(1), parts, kMaxResponses + 1);
  const std::uint64_t lengths[] = {0, 1, 5, 100};
  const std::uint64_t offset = lengths[data[0] & 3];

  Server server;
  Script sc;
  for (std::size_t i = 0; i < kMaxResponses; ++i) {
    if (i > 0 && parts[i].empty()) break;
    add_response(sc, parts[i], i, offset, server.port());
  }
  server.play(std::move(sc));
  const std::filesystem::path part = std::filesystem::path(std::getenv("HOME")) / "1.0.0.part";
  std::filesystem::remove(part);
  const std::string prefix(offset, 'P');
  if (offset > 0) std::ofstream(part, std::ios::binary) << prefix;

  ud::NetLimits limits;
  limits.connect_timeout_ms = 1000;  // within libFuzzer's time-out for one input
  limits.stall_timeout_ms = 1000;
  const auto got = ud::download_once("http://127.0.0.1:" + std::to_string(server.port()) + "/p0", part, {}, limits);
  const std::vector<Served> served = server.finish();
  cvfuzz::expect(served.size() <= 11, "more requests than the redirect limit allows", input);
  const std::string range = "\r\nRange: bytes=" + std::to_string(offset) + "-\r\n";
  for (const Served& s : served) {
    if (s.head.rfind("GET ", 0) != 0) continue;  // not an http request: the hello of a refused https hop
    cvfuzz::expect(!has_header(s.head, "accept-encoding") && !has_header(s.head, "te"),
                   "a request asked for a content coding", input);
    cvfuzz::expect((s.head.find(range) != std::string::npos) == (offset > 0), "a request without its resume range",
                   input);
  }
  if (const auto* package = std::get_if<ud::SealedPackage>(&got)) {
    cvfuzz::expect(!served.empty(), "bytes without a request", input);
    const Served& last = served.back();
    cvfuzz::expect(last.status >= 200 && last.status <= 299, "bytes kept from an answer other than a 2xx", input);
    const std::string expected = (last.status == 206 && offset > 0 ? prefix : std::string()) + last.body;
    cvfuzz::expect(package->bytes() == expected, "the kept bytes are not the last answer's body as sent", input);
  } else {
    const auto& err = std::get<ud::AttemptError>(got);
    cvfuzz::expect(!err.text.empty() && cv::valid_utf8(err.text), "an error text a page cannot show", input);
  }
  return 0;
}
