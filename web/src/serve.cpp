/*
 * Maps a web-view request URL to a file of the embedded table. requested_name strips origin, query
 * and fragment and percent-decodes the rest. serve_embedded_file then tries up to four table paths
 * in turn, passes HTML bodies through lossy_utf8 and types the response by the requested name. A
 * 500 with plain text is built only when every candidate fails to read.
 */
#include <string>

#include "cv/core/utf8.hpp"
#include "cv/web/serve.hpp"

namespace cv::web {
namespace {

// "%XX" becomes the byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" needs two following characters, so "a%2Fb" becomes "a/b", while "%zz" or a trailing
    // "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]);
      const int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string requested_name(std::string_view url, std::string_view origin) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  // A URL from another origin leaves an empty path, which then asks for "index.html".
  path = path.starts_with(origin) ? path.substr(origin.size()) : std::string_view{};
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = lossy_utf8(percent_decode(path));
  if (name.empty()) return "index.html";
  if (name.front() == '/') name.erase(0, 1);
  return name;
}

EmbeddedResponse serve_embedded_file(const EmbeddedFileTable& table, std::string_view url,
                                     std::string_view origin) {
  const std::string name = requested_name(url, origin);
  const std::string path = name.starts_with('/') ? name : "/" + name;
  // For the name "settings" this tries "/settings", "/settings.html", "/settings/index.html" and
  // then "/index.html".
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};

  EmbeddedResponse resp;
  for (const std::string& candidate : candidates) {
    auto bytes = read_embedded_file(table, candidate);
    if (!bytes) continue;
    if (candidate.ends_with(".html")) {
      // Pages go out as text; with no content security policy configured nothing is rewritten.
      const std::string text =
          lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      bytes->assign(text.begin(), text.end());
    }
    resp.status = 200;
    // The type comes from the requested name, not the candidate. A request for "x.png" answered
    // with the index page sniffs as text/html when the page starts with a known tag, and otherwise
    // the unlisted extension "png" still gives text/html.
    resp.content_type = content_type_for(name, *bytes);
    resp.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                    {"Content-Type", resp.content_type}};
    resp.body = std::move(*bytes);
    return resp;
  }

  resp.status = 500;
  resp.content_type = "text/plain";
  resp.headers = {{"Access-Control-Allow-Origin", std::string(origin)}, {"Content-Type", "text/plain"}};
  const std::string text = "asset not found: " + name;
  resp.body.assign(text.begin(), text.end());
  return resp;
}

}  // namespace cv::web
