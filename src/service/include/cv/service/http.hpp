// The manager's own minimal HTTP/1.1 client for the agent server on
// 127.0.0.1: one GET per connection, no redirects; an answer longer than
// 64 KiB is no answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::service {

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Sends GET `path` to 127.0.0.1:`port`; `key` goes out as a bearer token.
// Every failure is "no answer"; nothing is logged. Besides the time-out of
// each read, the whole exchange ends at http_detail::kExchangeDeadline: an
// answer not complete by then counts as none, and so does one cut short.
std::optional<HttpAnswer> http_get(std::uint16_t port, std::string_view path,
                                   std::optional<std::string_view> key = std::nullopt);

// Undoes the chunked transfer coding; stops quietly at the first unusable
// size line, a chunk not followed by its line end, or an incomplete chunk.
// Works on raw bytes.
std::string decode_chunked(std::string_view body);

// The pieces of http_get that need no socket, exposed for tests.
namespace http_detail {
inline constexpr std::size_t kResponseCap = 65536;
inline constexpr std::size_t kReadBuffer = 4096;
inline constexpr std::chrono::milliseconds kExchangeDeadline{3000};
std::string build_request(std::uint16_t port, std::string_view path,
                          std::optional<std::string_view> key);
// A chunked body read from its start: `complete` once its last chunk and
// trailers have arrived (`end` is where it ends), `bad` when a size line or a
// chunk's line end breaks the coding, else `incomplete`. `data` holds the
// whole chunks read so far.
struct ChunkedBody {
  enum class State { incomplete, complete, bad };
  State state = State::incomplete;
  std::size_t end = 0;
  std::string data;
};
ChunkedBody scan_chunked(std::string_view body);
// True when the bytes received so far make a complete response.
bool response_complete(std::string_view raw);
// Builds the answer from everything that was received.
std::optional<HttpAnswer> parse_response(std::string_view raw);

// How reading stopped: `no` (it goes on), `closed` (end of stream),
// `broken` (a read error or time-out).
enum class Ended { no, closed, broken };

// The whole response side of http_get without a socket: the bytes received so
// far and how reading stopped. An answer cut short (a head without its end, a
// body shorter than its length, chunks without the last one or that break
// the coding, or a read that failed before the end) is no answer; a body without length or chunks runs
// until the close. Any bytes are allowed; it never fails.
struct ParsedResponse {
  enum class State { incomplete, answer, no_answer };
  State state = State::incomplete;  // incomplete: read on
  HttpAnswer answer;                // set when state is answer
};
ParsedResponse parse_http_response(std::string_view raw, Ended ended);
}  // namespace http_detail

}  // namespace cv::service
