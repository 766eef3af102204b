/*
 * Sets up a libcurl easy handle for update downloads and reads back what the transfer left behind.
 * make_client configures the handle: redirects stay on https when the request starts there,
 * proxies and the trust store come from the environment, and a StallGuard is attached as the
 * progress callback's data. set_deadline later arms that guard's absolute deadline. After the
 * transfer, curl_error_text builds the failure text from the guard's flags and the handle's
 * redirect count. ResponseCodings::take is fed header lines one at a time to collect the last
 * response's codings, and header_number and content_range_total parse numeric header values
 * strictly.
 */
#include "cv/update/http.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace cv::update_download {
namespace {

// A variable that is set but empty counts as unset, so the caller falls through to the other
// spelling or to the next fallback.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Lower-case spelling first, as the other tools on the system read them.
const char* env_either(const char* lower, const char* upper) {
  if (const char* v = env_value(lower)) return v;
  return env_value(upper);
}

// steady_clock, so a change to the wall clock cannot shorten or stretch a stall limit or deadline.
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libcurl's own low-speed check averages over several seconds; this one ends the transfer once no
// byte has arrived for the whole limit, also while waiting for the answer's headers.
int on_xferinfo(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  // user is the StallGuard that make_client passes as CURLOPT_XFERINFODATA. A nonzero return makes
  // libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  auto* g = static_cast<StallGuard*>(user);
  const std::int64_t now = monotonic_ms();
  // A deadline of 0 means none is armed. The deadline is checked before progress, so a steady flow
  // of bytes cannot extend it.
  if (g->deadline_at_ms != 0 && now >= g->deadline_at_ms) {
    g->past_deadline = true;
    return 1;
  }
  // last_bytes starts at -1, so the first call always counts as a change and starts the clock,
  // even at 0 bytes. Example: with a limit of 30000 ms and dlnow stuck at 4096 since t=1000, the
  // first call at or after t=31000 sets stalled.
  if (dlnow != g->last_bytes) {
    g->last_bytes = dlnow;
    g->last_change_ms = now;
    return 0;
  }
  if (now - g->last_change_ms >= g->limit_ms) {
    g->stalled = true;
    return 1;
  }
  return 0;
}

// The scheme is matched as the client matches it, in any case.
bool starts_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// A header value is read at all only when every byte is visible ASCII or a tab.
bool header_number_chars(std::string_view v) {
  // Any control byte other than tab, or any byte of 127 or above, rejects the whole value.
  for (unsigned char c : v) {
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  }
  return true;
}

// Lengths are compared first. Bytes pass through unsigned char so tolower stays defined for bytes
// above 127.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Blanks and the line's end around a header value or one of its list items.
std::string_view trim_blanks(std::string_view v) {
  constexpr std::string_view kBlank = " \t\r\n";
  while (!v.empty() && kBlank.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && kBlank.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return v;
}

}  // namespace

std::string proxy_for(std::string_view url) {
  // libcurl ignores the upper-case HTTP_PROXY on purpose; the download honours all of them, so
  // the choice is made here and handed to the client explicitly.
  const char* v = nullptr;
  if (url.substr(0, 8) == "https://") {
    v = env_either("https_proxy", "HTTPS_PROXY");
  } else if (url.substr(0, 7) == "http://") {
    v = env_either("http_proxy", "HTTP_PROXY");
  }
  if (!v) v = env_either("all_proxy", "ALL_PROXY");
  return v ? std::string(v) : std::string();
}

// The value is passed unchanged to CURLOPT_NOPROXY. It is empty when neither spelling is set, and
// then the option is not set at all.
std::string no_proxy_list() {
  const char* v = env_either("no_proxy", "NO_PROXY");
  return v ? std::string(v) : std::string();
}

// Returns nullopt on success, else the error text. An exception or a null handle from easy_init
// returns before any option is set.
std::optional<std::string> make_client(CurlClient& client, const std::string& url, const NetLimits& limits) {
  try {
    client.handle.reset(curl_lib().easy_init());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (!client.handle) return std::string("curl_easy_init failed");
  // The buffer is zero-filled, so it reads as empty until libcurl writes a message. It must exist
  // before CURLOPT_ERRORBUFFER points at its data, and it stays with the client.
  client.error_buffer.assign(CURL_ERROR_SIZE + 1, '\0');
  CURL* h = client.handle.get();
  CURLcode rc = CURLE_OK;
  // After the first failing option, later set calls are skipped and rc keeps that first error,
  // which is reported at the end.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_lib().easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, client.error_buffer.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Whoever sits on a plain path could rewrite an unsigned manifest: a request that starts on
  // https follows redirects to https only, at every hop.
  client.https_only = starts_https(url);
  set(CURLOPT_REDIR_PROTOCOLS_STR, client.https_only ? "https" : "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  // Resets the stall state for this handle. The -1 makes the first progress report count as new
  // data.
  client.stall->limit_ms = limits.stall_timeout_ms;
  client.stall->last_bytes = -1;
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_xferinfo);
  set(CURLOPT_XFERINFODATA, client.stall.get());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger writes to the partial file
  // libcurl copies string options, so these locals may go out of scope after setopt.
  const std::string proxy = proxy_for(url);
  set(CURLOPT_PROXY, proxy.c_str());  // "" switches libcurl's own environment look-up off
  const std::string no_proxy = no_proxy_list();
  if (!no_proxy.empty()) set(CURLOPT_NOPROXY, no_proxy.c_str());
  // A trust store named in the environment replaces the built-in one.
  const char* ca_file = env_value("SSL_CERT_FILE");
  const char* ca_dir = env_value("SSL_CERT_DIR");
  // When either variable is named, both options are set; the unnamed one is set to nullptr.
  if (ca_file || ca_dir) {
    set(CURLOPT_CAINFO, ca_file);
    set(CURLOPT_CAPATH, ca_dir);
  }
  if (rc != CURLE_OK) return std::string(curl_lib().easy_strerror(rc));
  return std::nullopt;
}

// The deadline is absolute, measured from now. ms is clamped to at least 1, so 0 or a negative
// value still arms it instead of meaning "none".
void set_deadline(CurlClient& client, long ms) {
  client.stall->deadline_at_ms = monotonic_ms() + std::max(ms, 1L);
  client.stall->past_deadline = false;
}

std::string curl_error_text(CURLcode code, const CurlClient& client) {
  long redirects = 0;
  // CURLE_UNSUPPORTED_PROTOCOL is blamed on a refused redirect only when the https-only rule
  // applied and at least one redirect was followed. Otherwise the generic path below handles it.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && client.https_only && client.handle &&
      curl_lib().easy_getinfo(client.handle.get(), CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0) {
    // The refused hop is the URL the client was about to follow.
    const char* to = nullptr;
    curl_lib().easy_getinfo(client.handle.get(), CURLINFO_EFFECTIVE_URL, &to);
    return std::string("拒绝从 https 重定向到非 https 地址：") + (to ? to : "");
  }
  // Only a stall abort gets its own text. A deadline abort falls through to the error buffer or
  // libcurl's generic text.
  if (code == CURLE_ABORTED_BY_CALLBACK && client.stall && client.stall->stalled) {
    return "已连续 " + seconds_text(client.stall->limit_ms) + " 秒未收到数据";
  }
  // libcurl's detailed message is preferred over the generic text for the code.
  if (!client.error_buffer.empty() && client.error_buffer[0] != '\0') return std::string(client.error_buffer.c_str());
  return curl_lib().easy_strerror(code);
}

// Adding 1000 pads the fraction to three digits before the leading 1 is cut off, and trailing
// zeros are then dropped: 1500 gives "1.5", 30050 gives "30.05", 2000 gives "2".
std::string seconds_text(long ms) {
  std::string out = std::to_string(ms / 1000);
  if (long frac = ms % 1000) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

// Returns true only at the blank line that ends a block opened by a status line. Each status line,
// from a later redirect hop or an interim response, drops the earlier codings, so the lists hold
// the last response's.
bool ResponseCodings::take(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    content_.clear();
    transfer_.clear();
    in_block_ = true;
    return false;
  }
  if (line == "\r\n" || line == "\n") {
    const bool ended = in_block_;
    in_block_ = false;
    return ended;
  }
  // Lines before any status line, or after the block has ended, are ignored.
  if (!in_block_) return false;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  const bool content = equal_ascii_nocase(name, "content-encoding");
  if (!content && !equal_ascii_nocase(name, "transfer-encoding")) return false;
  // The value is split at commas. Each item is trimmed and lower-cased; empty and identity items
  // are dropped, and chunked is dropped only from transfer-encoding. Example: "Transfer-Encoding:
  // GZip, chunked" leaves transfer_ as {"gzip"}.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = trim_blanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (item.empty() || equal_ascii_nocase(item, "identity")) continue;
    if (!content && equal_ascii_nocase(item, "chunked")) continue;
    std::string coding(item);
    for (auto& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (content ? content_ : transfer_).push_back(std::move(coding));
  }
  return false;
}

std::string join_codings(const std::vector<std::string>& codings) {
  std::string out;
  // Joins the items with ", " between them; an empty list gives "".
  for (size_t i = 0; i < codings.size(); ++i) out += (i ? ", " : "") + codings[i];
  return out;
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  // Codes not listed still keep their number, e.g. 299 gives "299 <unknown status code>".
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

// Accepts only decimal digits, after trimming spaces and tabs and one leading '+'. Empty input,
// '-', any other character or overflow past UINT64_MAX gives nullopt.
std::optional<std::uint64_t> header_number(std::string_view v) {
  if (!header_number_chars(v)) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The check runs before the multiply. n=1844674407370955161 with d=5 passes and gives
    // UINT64_MAX exactly, while d=6 fails.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> content_range_total(std::string_view v) {
  if (!header_number_chars(v)) return std::nullopt;
  auto slash = v.rfind('/');
  return header_number(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

}  // namespace cv::update_download
