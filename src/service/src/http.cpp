#include "cv/service/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cv/core/unique_fd.hpp"
#include "cv/core/utf8.hpp"
#include "text_util.hpp"

namespace cv::service {

using namespace detail;

namespace {

constexpr std::string_view kSep = "\r\n\r\n";

bool set_timeout(int fd, int opt, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

// The first "content-length:" line of a lower-cased header block.
std::optional<std::string_view> content_length_line(std::string_view head) {
  for (auto line : split_lines(head)) {
    if (line.size() >= 15 && starts_with(line, "content-length:")) return line.substr(15);
  }
  return std::nullopt;
}

}  // namespace

namespace http_detail {

ChunkedBody scan_chunked(std::string_view body) {
  ChunkedBody out;
  size_t cur = 0;
  while (true) {
    const size_t crlf = body.find("\r\n", cur);
    if (crlf == std::string_view::npos) return out;  // the size line has not all arrived
    std::string_view field = body.substr(cur, crlf - cur);
    if (size_t semi = field.find(';'); semi != std::string_view::npos) field = field.substr(0, semi);
    const auto size = parse_u64(trim(field), 16);
    if (!size) {
      out.state = ChunkedBody::State::bad;
      return out;
    }
    cur = crlf + 2;
    if (*size == 0) break;
    if (*size > body.size() - cur) return out;
    out.data.append(body.substr(cur, *size));
    cur += *size;
    if (body.size() - cur < 2) return out;
    if (body.substr(cur, 2) != "\r\n") {
      out.state = ChunkedBody::State::bad;
      return out;
    }
    cur += 2;
  }
  // Trailer lines up to the empty one end the body.
  while (true) {
    const size_t crlf = body.find("\r\n", cur);
    if (crlf == std::string_view::npos) return out;
    if (crlf == cur) break;
    cur = crlf + 2;
  }
  out.state = ChunkedBody::State::complete;
  out.end = cur + 2;
  return out;
}

}  // namespace http_detail

std::string decode_chunked(std::string_view body) { return http_detail::scan_chunked(body).data; }

namespace http_detail {

std::string build_request(std::uint16_t port, std::string_view path, std::optional<std::string_view> key) {
  std::string req = "GET ";
  req += path;
  req += " HTTP/1.1\r\nHost: 127.0.0.1:";
  req += std::to_string(port);
  req += "\r\nConnection: close\r\n";
  if (key) {
    req += "Authorization: Bearer ";
    req += *key;
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

namespace {

// Only a Transfer-Encoding line that names "chunked" makes a body chunked; the
// word elsewhere (another header's value) does not count.
bool chunked_head(std::string_view head_lower) {
  for (auto line : split_lines(head_lower)) {
    if (line.size() >= 18 && starts_with(line, "transfer-encoding:") &&
        line.find("chunked") != std::string_view::npos)
      return true;
  }
  return false;
}

// A chunked body that breaks the coding before its last chunk.
bool broken_chunks(std::string_view raw) {
  const size_t sep = raw.find(kSep);
  if (sep == std::string_view::npos || !chunked_head(ascii_lower(raw.substr(0, sep)))) return false;
  return scan_chunked(raw.substr(sep + kSep.size())).state == ChunkedBody::State::bad;
}

}  // namespace

// Works on the raw bytes: a length counts bytes, and the text copy would
// count each invalid byte as the three of U+FFFD.
bool response_complete(std::string_view raw) {
  size_t sep = raw.find(kSep);
  if (sep == std::string_view::npos) return false;
  std::string head = ascii_lower(raw.substr(0, sep));
  std::string_view body = raw.substr(sep + kSep.size());
  // A chunked body ends at its parsed last chunk; one that breaks the coding
  // ends reading too, and is then no answer.
  if (chunked_head(head)) return scan_chunked(body).state != ChunkedBody::State::incomplete;
  auto cl = content_length_line(head);
  if (!cl) return false;
  auto n = parse_u64(trim(*cl));
  if (!n) return true;  // an unusable length ends reading at once
  return body.size() >= *n;
}

ParsedResponse parse_http_response(std::string_view raw, Ended ended) {
  ParsedResponse out;
  bool complete = response_complete(raw);
  if (!complete && ended == Ended::closed) {
    // Without a length or chunks the body runs until the connection closes;
    // with either, a close before its end cuts the answer short.
    const size_t sep = raw.find(kSep);
    if (sep != std::string_view::npos) {
      const std::string head = ascii_lower(raw.substr(0, sep));
      complete = !chunked_head(head) && !content_length_line(head);
    }
  }
  if (!complete) {
    // A read that failed or timed out mid-answer, or a close before its end:
    // what arrived is not the answer.
    if (ended != Ended::no) out.state = ParsedResponse::State::no_answer;
    return out;
  }
  if (broken_chunks(raw)) {
    out.state = ParsedResponse::State::no_answer;
    return out;
  }
  if (auto ans = parse_response(raw)) {
    out.state = ParsedResponse::State::answer;
    out.answer = std::move(*ans);
  } else {
    out.state = ParsedResponse::State::no_answer;
  }
  return out;
}

std::optional<HttpAnswer> parse_response(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  if (text.empty()) return std::nullopt;
  std::string_view first = text;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  auto words = split_ws(first);
  if (words.size() < 2) return std::nullopt;
  auto status = parse_u16(words[1]);
  if (!status) return std::nullopt;

  // Split the raw bytes, so chunk sizes count real bytes; the separator is
  // ASCII and sits at the same place in the text copy.
  std::string_view head_raw = raw, body_raw;
  if (size_t sep = raw.find(kSep); sep != std::string_view::npos) {
    head_raw = raw.substr(0, sep);
    body_raw = raw.substr(sep + kSep.size());
  }
  bool chunked = chunked_head(ascii_lower(head_raw));
  HttpAnswer ans;
  ans.status = *status;
  ans.body = chunked ? lossy_utf8(decode_chunked(body_raw)) : lossy_utf8(body_raw);
  return ans;
}

}  // namespace http_detail

std::optional<HttpAnswer> http_get(std::uint16_t port, std::string_view path, std::optional<std::string_view> key) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kReadTimeout{900};
  const auto deadline = Clock::now() + http_detail::kExchangeDeadline;
  UniqueFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!s.valid()) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{s.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, 800);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  if (!set_timeout(s.get(), SO_RCVTIMEO, static_cast<int>(kReadTimeout.count())) || !set_timeout(s.get(), SO_SNDTIMEO, 800)) return std::nullopt;

  std::string req = http_detail::build_request(port, path, key);
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(s.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }

  std::string raw;
  char buf[http_detail::kReadBuffer];
  while (true) {
    // Each read may wait its own time-out, but the exchange as a whole ends
    // at the deadline: a listener that drips bytes must not hold the caller.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    const bool deadline_first = left < kReadTimeout;
    pollfd p{s.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(deadline_first ? left.count() : kReadTimeout.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && deadline_first) return std::nullopt;  // a slow answer counts as none
    ssize_t n = -1;  // a read that timed out ends reading like an error
    if (r > 0) {
      n = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    }
    using Ended = http_detail::Ended;
    Ended ended = n == 0 ? Ended::closed : n < 0 ? Ended::broken : Ended::no;
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
    // An answer longer than we read is not the answer, however it would end.
    if (raw.size() > http_detail::kResponseCap) return std::nullopt;
    auto parsed = http_detail::parse_http_response(raw, ended);
    switch (parsed.state) {
      case http_detail::ParsedResponse::State::incomplete: continue;
      case http_detail::ParsedResponse::State::answer: return std::move(parsed.answer);
      case http_detail::ParsedResponse::State::no_answer: return std::nullopt;
    }
  }
}

}  // namespace cv::service
