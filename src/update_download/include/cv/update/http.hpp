#pragma once
// libcurl set-up shared by the manifest check and the package download.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv/update/curl_lib.hpp"

namespace cv::update_download {

inline constexpr const char* kUserAgent = "Corvane-Desktop/0.3.23";

// Network limits. A stalled or unreachable server must not hold a command (and the cache folder's
// lock) for ever; the partial file stays for resuming.
struct NetLimits {
  long connect_timeout_ms = 30'000;
  long stall_timeout_ms = 60'000;  // no byte received for this long ends the transfer
  // The manifest check as a whole: a few KiB that a trickling server could otherwise spread over
  // days, with nothing shown meanwhile. The package download has no such limit: it reports
  // progress, and a slow line must still be able to finish it.
  long check_deadline_ms = 30'000;
};

// Watches a transfer for bytes that stop coming, and for the end of an overall deadline.
struct StallGuard {
  long limit_ms = 0;
  std::int64_t last_bytes = -1;
  std::int64_t last_change_ms = 0;
  bool stalled = false;
  std::int64_t deadline_at_ms = 0;  // on the monotonic clock; 0 for none
  bool past_deadline = false;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_lib().easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// A handle for GET `url` with our user agent, the proxies and trust store from the environment,
// certificate checks on, redirects over http/https only (https only once `url` is https), and the
// connect and stall limits. On failure the client's error description.
struct CurlClient {
  CurlPtr handle;
  std::string error_buffer;  // CURLOPT_ERRORBUFFER target; sized by make_client
  std::unique_ptr<StallGuard> stall = std::make_unique<StallGuard>();
  bool https_only = false;  // the request started on https
};
std::optional<std::string> make_client(CurlClient& client, const std::string& url, const NetLimits& limits);

// Ends the client's transfer once `ms` have passed from now.
void set_deadline(CurlClient& client, long ms);

// The proxy the environment names for `url` ("" for none), read from ALL_PROXY, HTTP_PROXY,
// HTTPS_PROXY (each also in lower case); and the NO_PROXY list.
std::string proxy_for(std::string_view url);
std::string no_proxy_list();

// Description of a failed transfer: a refused redirect away from https, or the client's detailed
// message when it gave one.
std::string curl_error_text(CURLcode code, const CurlClient& client);

// "30", "1.5": a count of milliseconds in seconds.
std::string seconds_text(long ms);

// The codings of the response being received, read from its header lines as libcurl hands them
// over (every response of a transfer: interim ones and redirects too). Repeated lines make one
// list, in the order of the lines and their commas; lower case, without "identity". Lines after a
// block's blank end are a chunked body's trailers, which may not change how the body is decoded.
class ResponseCodings {
 public:
  // Takes one line; answers whether it ended a response's header block.
  bool take(std::string_view line);
  const std::vector<std::string>& content() const { return content_; }
  // The transfer codings other than "chunked", which the client undoes itself.
  const std::vector<std::string>& transfer() const { return transfer_; }

 private:
  std::vector<std::string> content_;
  std::vector<std::string> transfer_;
  bool in_block_ = false;
};

// "gzip, br".
std::string join_codings(const std::vector<std::string>& codings);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

// A header value read as a byte count: visible ASCII or tab only, blanks trimmed, one optional
// leading "+", decimal digits that fit in 64 bits.
std::optional<std::uint64_t> header_number(std::string_view value);

// The total of a Content-Range value ("bytes 400-999/1000"): the number behind its last "/" (the
// whole value when it has none). The whole value must be visible ASCII or tab, not just that part.
std::optional<std::uint64_t> content_range_total(std::string_view value);

}  // namespace cv::update_download
