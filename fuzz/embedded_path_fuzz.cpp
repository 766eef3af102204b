// The embedded-file lookup and serving by URL, over the table compiled into the program: a path
// finds only its own entry, every entry is found by its path, and any URL is answered from the
// table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "cv/web/embedded.hpp"
#include "cv/web/serve.hpp"

namespace {
const cv::web::EmbeddedFileTable& table() {
  static const cv::web::EmbeddedFileTable t = cv::web::embedded_file_table();
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& files = table().files;
  if (files.entries.empty()) cvfuzz::fail("the embedded table is empty", {});
  for (const auto& e : files.entries) {
    if (cv::web::find_entry(files, e.path) != &e) cvfuzz::fail("an entry is not found by its path", e.path);
    if (!cv::web::read_embedded_file(table(), e.path)) cvfuzz::fail("an entry does not decode", e.path);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cvfuzz::as_text(data, size);
  if (const auto* e = cv::web::find_entry(table().files, text)) {
    cvfuzz::expect(e->path == text, "a path found another entry", text);
  }
  cv::web::requested_name(text);
  const auto response = cv::web::serve_embedded_file(table(), std::string(cv::web::kAppOrigin) + std::string(text));
  cvfuzz::expect(response.status == 200, "a URL of the own origin was not answered from the table", text);
  cvfuzz::expect(!response.content_type.empty(), "an answer without a content type", text);
  const auto raw = cv::web::serve_embedded_file(table(), text);
  cvfuzz::expect(raw.status == 200, "a URL was not answered from the table", text);
  return 0;
}
