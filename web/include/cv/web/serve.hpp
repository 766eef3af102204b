#pragma once
// Answers a request of a window to the application's own origin from the embedded file table.
// The result is plain data so the window layer can hand it to a custom-scheme request as it is.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/web/embedded.hpp"

namespace cv::web {

// Scheme and host of the pages' own origin.
inline constexpr std::string_view kAppOrigin = "corvane://localhost";

struct EmbeddedResponse {
  int status = 200;
  std::string content_type;
  // Every header to send, "Content-Type" among them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// `url` is the full request URL as the web view reports it. Query and fragment are ignored; a path
// not in the table falls back to "<path>.html", "<path>/index.html" and finally "/index.html", so
// nothing outside the table is ever served. Status 500 only when even "/index.html" is unreadable.
EmbeddedResponse serve_embedded_file(const EmbeddedFileTable& table, std::string_view url,
                                     std::string_view origin = kAppOrigin);

// The name a URL asks for, as used for the content type and the error text: origin, query,
// fragment and one trailing "/" removed, percent-decoded (invalid UTF-8 replaced), one leading "/"
// removed, "index.html" when nothing is left.
std::string requested_name(std::string_view url, std::string_view origin = kAppOrigin);

// Content type from the first bytes, else from the requested name's extension (".svg" names are
// typed by extension alone).
std::string content_type_for(std::string_view requested, std::span<const std::uint8_t> bytes);

// Type recognised from the leading bytes of common file formats, or empty.
std::string_view sniff_content_type(std::span<const std::uint8_t> bytes);

// Type from the text after the last "." of the name (the whole name without a "."); "text/html"
// for anything unknown.
std::string_view content_type_from_extension(std::string_view name);

}  // namespace cv::web
