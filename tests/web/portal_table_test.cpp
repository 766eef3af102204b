/*
 * Checks the file table generated into this build. Every entry must be found at its own address by
 * find_entry and must decode through read_embedded_file, and script_hashes must give one hash per
 * ".js" entry. Both entry pages must be served with status 200 as HTML that starts with a doctype.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "cv/web/embedded.hpp"
#include "cv/web/serve.hpp"

namespace cv::web {
namespace {

// The table generated from portal/dist into this build.
TEST(PortalTable, EveryEntrySitsInItsSlotAndDecodes) {
  const EmbeddedFileTable table = embedded_file_table();
  ASSERT_FALSE(table.files.entries.empty());
  // The displacement array must have exactly bucket_count(entries) pairs.
  EXPECT_EQ(table.files.displacements.size(), bucket_count(table.files.entries.size()));
  std::size_t scripts = 0;
  for (const auto& e : table.files.entries) {
    SCOPED_TRACE(std::string(e.path));
    // Comparing addresses, not contents, proves the lookup lands on this very entry.
    EXPECT_EQ(find_entry(table.files, e.path), &e);
    EXPECT_TRUE(read_embedded_file(table, e.path).has_value());
    if (e.path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(script_hashes(table).size(), scripts);
}

TEST(PortalTable, BothEntryPagesAreServedAsHtml) {
  const EmbeddedFileTable table = embedded_file_table();
  for (const char* url : {"corvane://localhost", "corvane://localhost/bubble.html"}) {
    SCOPED_TRACE(url);
    const EmbeddedResponse r = serve_embedded_file(table, url);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    // Takes at most the first 15 bytes, the length of "<!doctype html>", and lowercases them so
    // the doctype may be written in either case.
    std::string head(r.body.begin(), r.body.begin() + std::min<std::size_t>(r.body.size(), 15));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(head, "<!doctype html>");
  }
  EXPECT_NE(find_entry(table.files, "/index.html"), nullptr);
  EXPECT_NE(find_entry(table.files, "/bubble.html"), nullptr);
}

}  // namespace
}  // namespace cv::web
