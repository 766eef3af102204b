/*
 * Checks the generated fixture table against the fixture folder it was built from. Every file on
 * disk must be found under "/" plus its relative path and decode to the same bytes, and no extra
 * entries may exist. Absent paths and broken streams must yield nothing, and the script-hash list
 * must hold one digest for the single ".js" file. Each test builds its own table from
 * fixture_file_table, so the tests share no state.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "cv/web/embedded.hpp"
#include "fixture.hpp"

namespace cv::web {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::text;

TEST(EmbeddedTable, EveryFixtureFileIsFoundAndDecodesToItsBytes) {
  const EmbeddedFileTable table = fixture_file_table();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(CV_FIXTURE_DIR)) {
    if (!e.is_regular_file()) continue;
    // Forms the key the way the generator does, with forward slashes on every platform, so
    // "assets/main.js" becomes "/assets/main.js".
    const std::string path = "/" + fs::relative(e.path(), CV_FIXTURE_DIR).generic_string();
    on_disk.insert(path);
    SCOPED_TRACE(path);
    const auto* entry = find_entry(table.files, path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, path);
    const auto bytes = read_embedded_file(table, path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(text(*bytes), read_bytes(e.path()));
  }
  std::set<std::string> in_table;
  // Comparing the full sets in both directions catches table entries with no file behind them,
  // which the loop above cannot see.
  for (const auto& e : table.files.entries) in_table.insert(std::string(e.path));
  EXPECT_EQ(in_table, on_disk);
  // bucket_count rounds n/5 up, so 12 fixture files would have to give 3 displacement pairs.
  EXPECT_EQ(table.files.displacements.size(), bucket_count(on_disk.size()));
}

TEST(EmbeddedTable, AbsentPathsAreNotFoundEvenInOccupiedSlots) {
  // Every slot of a perfect table is occupied, so each of these lands on some stored entry and
  // must be rejected by the comparison.
  const EmbeddedFileTable table = fixture_file_table();
  for (const char* p : {"/index.htm", "/INDEX.HTML", "index.html", "/index.html/", "/../index.html",
                        "/etc/passwd", "", "/"}) {
    EXPECT_EQ(find_entry(table.files, p), nullptr) << p;
    EXPECT_FALSE(read_embedded_file(table, p).has_value()) << p;
  }
}

TEST(EmbeddedTable, ScriptHashesCoverTheScriptsOnly) {
  ASSERT_GE(sodium_init(), 0);
  const EmbeddedFileTable table = fixture_file_table();
  const std::string js = test::fixture_file("assets/main-dYP8PcsG.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(js.data()), js.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);

  ASSERT_EQ(script_hashes(table).size(), 1u);  // the fixture has one ".js" file
  const ScriptHash& h = script_hashes(table)[0];
  EXPECT_EQ(h.kind, ScriptHash::Kind::script);
  EXPECT_EQ(h.source, "'sha256-" + std::string(b64) + "'");
  // The two quotes and the "sha256-" prefix add 9 characters to the 44-character padded base64 of
  // a 32-byte digest, giving 53.
  EXPECT_EQ(h.source.size(), 53u);
  EXPECT_TRUE(table.page_script_hashes.entries.empty());
  EXPECT_TRUE(table.page_script_hashes.displacements.empty());
  // Both keys are the one the generator wrote, even though the page map holds no entries.
  EXPECT_EQ(table.page_script_hashes.key, table.files.key);
}

TEST(EmbeddedTable, BrokenStreamsCountAsAbsent) {
  const EmbeddedFileTable table = fixture_file_table();
  const Bytes good = find_entry(table.files, "/index.html")->value;
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12, 0x34};
  // Covers a stream cut in half, one missing only its final byte, bytes that are not a stream, and
  // no bytes at all; each must fail rather than return partial output.
  const Bytes cases[] = {good.first(good.size() / 2), good.first(good.size() - 1), Bytes(garbage), Bytes()};
  for (const Bytes& b : cases) EXPECT_FALSE(brotli_decode(b).has_value()) << b.size();
  EXPECT_TRUE(brotli_decode(good).has_value());
}

TEST(EmbeddedTable, LargeFileDecodesThroughSmallBuffers) {
  // More than a few 4 KiB rounds in both directions, with incompressible bytes so the stream is
  // as large as the file.
  const EmbeddedFileTable table = fixture_file_table();
  const auto* entry = find_entry(table.files, "/assets/noise.bin");
  ASSERT_NE(entry, nullptr);
  // The stored stream itself must exceed 8192 bytes, so decoding cannot finish in a single buffer.
  EXPECT_GT(entry->value.size(), 2u * 4096);
  const auto bytes = read_embedded_file(table, "/assets/noise.bin");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text(*bytes), test::fixture_file("assets/noise.bin"));
}

TEST(EmbeddedTable, EmptyFolderGivesAnEmptyTable) {
  const EmbeddedFileTable table = empty_file_table();
  EXPECT_TRUE(table.files.entries.empty());
  EXPECT_TRUE(table.files.displacements.empty());
  EXPECT_TRUE(table.script_hashes.empty());
  EXPECT_FALSE(read_embedded_file(table, "/index.html").has_value());
}

}  // namespace
}  // namespace cv::web
