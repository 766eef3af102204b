// The local HTTP client's reading of a response. Beside "no crash, no hang": a body is measured in
// received bytes, whatever they hold; only a Transfer-Encoding header makes a reply chunked; and
// chunked coding undoes what a chunk writer made of any bytes.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "cv/core/utf8.hpp"
#include "cv/service/http.hpp"

namespace {

namespace http = cv::service::http_detail;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// What a plain reply's header says, when its header section is simple enough to judge: every line
// after the status line is "name: value" with a token name, the status line has no ":".
struct PlainHead {
  std::optional<std::size_t> content_length;  // one header of 1 to 6 digits
  bool transfer_encoding = false;
  std::size_t body_start = 0;
};

std::optional<PlainHead> plain_head(std::string_view raw) {
  const std::size_t sep = raw.find("\r\n\r\n");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view head = raw.substr(0, sep);
  PlainHead out;
  out.body_start = sep + 4;
  int lengths = 0;
  bool first = true;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return std::nullopt;
    const std::size_t colon = line.find(':');
    if (first) {
      first = false;
      if (colon != std::string_view::npos) return std::nullopt;
      continue;
    }
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
    const std::string name = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "transfer-encoding") out.transfer_encoding = true;
    if (name == "content-length") {
      ++lengths;
      if (value.empty() || value.size() > 6 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      out.content_length = std::stoul(std::string(value));
    }
  }
  if (lengths > 1) return std::nullopt;
  return out;
}

// Chunked coding of `body`, cut into pieces of the sizes the fuzzer picked.
std::string chunk(std::string_view body, std::string_view sizes) {
  std::string out;
  std::size_t at = 0, i = 0;
  char hex[32];
  while (at < body.size()) {
    std::size_t n = sizes.empty() ? body.size() : 1 + static_cast<unsigned char>(sizes[i++ % sizes.size()]);
    n = std::min(n, body.size() - at);
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex;
    out += body.substr(at, n);
    out += "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = cvfuzz::as_text(data, size);
  const bool complete = http::response_complete(raw);
  const auto answer = http::parse_response(raw);
  cv::service::decode_chunked(raw);
  const auto reading = http::parse_http_response(raw, http::Ended::no);
  const auto ended = http::parse_http_response(raw, http::Ended::closed);
  const auto broken = http::parse_http_response(raw, http::Ended::broken);
  using State = http::ParsedResponse::State;
  cvfuzz::expect(ended.state != State::incomplete && broken.state != State::incomplete,
                 "a reply whose connection ended still waits", raw);
  cvfuzz::expect(broken.state == State::answer ? complete : true, "a reply cut short by a failed read counts", raw);

  if (auto head = plain_head(raw); head && !head->transfer_encoding) {
    const std::size_t received = raw.size() - head->body_start;
    if (head->content_length) {
      const bool enough = received >= *head->content_length;
      cvfuzz::expect(complete == enough, "completeness does not follow Content-Length in bytes", raw);
      cvfuzz::expect(enough ? reading.state != State::incomplete : reading.state != State::answer,
                     "reading on does not follow Content-Length in bytes", raw);
      cvfuzz::expect(enough || ended.state != State::answer, "a body shorter than its length counts", raw);
    }
    for (const auto* parsed : {&reading, &ended, &broken}) {
      if (parsed->state != State::answer) continue;
      const std::string_view body = raw.substr(head->body_start);
      const bool as_sent = parsed->answer.body == cv::lossy_utf8(body) ||
                           (head->content_length &&
                            parsed->answer.body == cv::lossy_utf8(body.substr(0, *head->content_length)));
      cvfuzz::expect(as_sent, "a reply without Transfer-Encoding was not read as sent", raw);
    }
    if (answer) {
      const std::string_view body = raw.substr(head->body_start);
      const std::string whole = cv::lossy_utf8(body);
      const bool as_sent = answer->body == whole ||
                           (head->content_length && answer->body == cv::lossy_utf8(body.substr(0, *head->content_length)));
      cvfuzz::expect(as_sent, "a reply without Transfer-Encoding was not read as sent", raw);
    }
  }

  // The input read as a body and the sizes to cut it at: chunk, then undo.
  std::string_view parts[2];
  cvfuzz::split_nul(raw, parts, 2);
  cvfuzz::expect(cv::service::decode_chunked(chunk(parts[1], parts[0])) == parts[1],
                 "chunked coding does not undo", raw);
  return 0;
}
