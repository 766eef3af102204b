/*
 * Tests how embedded files are served for the local origin. It covers how a URL becomes a table
 * path, the fallbacks for missing paths, content types from sniffed bytes or from the extension,
 * the response headers, and the 500 answer when not even the console page can be read. Cases run
 * against fixture_file_table, and each body is compared with the bytes from fixture_file.
 */
#include <gtest/gtest.h>

#include "cv/web/serve.hpp"
#include "fixture.hpp"

namespace cv::web {
namespace {

using test::fixture_file;
using test::text;

// Answers the first header with exactly this name; "<missing>" lets a missing header be compared
// like any other value.
std::string header(const EmbeddedResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<missing>";
}

// Query and fragment are cut off before lookup, so "/#/settings?tab=1" serves the page of the bare
// origin. Upward escapes, doubled slashes and other origins all end at index.html instead of an
// error. Every answer has status 200, the local origin as its CORS header, and no
// Content-Security-Policy.
TEST(Serve, LookupsFallbacksAndContentTypes) {
  struct Case {
    std::string url;
    std::string file;  // fixture file whose bytes are the body
    std::string type;
  };
  const std::string o = "corvane://localhost";
  const Case cases[] = {
      {o, "index.html", "text/html"},
      {o + "/", "index.html", "text/html"},
      {o + "#/settings", "index.html", "text/html"},
      {o + "/#/settings?tab=1", "index.html", "text/html"},
      {o + "/index.html", "index.html", "text/html"},
      {o + "/bubble.html?x=1", "bubble.html", "text/html"},
      {o + "/bubble.html#top", "bubble.html", "text/html"},
      // not in the table: "<name>.html", "<name>/index.html", then the console page
      {o + "/guide", "guide.html", "text/html"},
      {o + "/docs", "docs/index.html", "text/html"},
      {o + "/docs/", "docs/index.html", "text/html"},
      {o + "/settings", "index.html", "text/html"},
      // the sniffed page wins over the ".js" of the name
      {o + "/assets/missing.js", "index.html", "text/html"},
      // ".svg" names are typed by their extension alone, even when the page is served
      {o + "/missing.svg", "index.html", "image/svg+xml"},
      {o + "/icon.svg", "icon.svg", "image/svg+xml"},
      // nothing outside the table is reachable
      {o + "/../etc/passwd", "index.html", "text/html"},
      {o + "/%2E%2E/%2E%2E/etc/passwd", "index.html", "text/html"},
      {o + "//etc/passwd", "index.html", "text/html"},
      // other origins give the empty path
      {"https://evil.example/bubble.html", "index.html", "text/html"},
      {"corvane://other/bubble.html", "index.html", "text/html"},
      // percent-decoding
      {o + "/assets/main%2DdYP8PcsG.js", "assets/main-dYP8PcsG.js", "text/javascript"},
      {o + "/%E4%B8%AD%E6%96%87.txt", "中文.txt", "text/plain"},
      // types from the bytes, else from the name
      {o + "/assets/main-dYP8PcsG.js", "assets/main-dYP8PcsG.js", "text/javascript"},
      {o + "/assets/style.css", "assets/style.css", "text/css"},
      {o + "/logo.png", "logo.png", "image/png"},
      {o + "/assets/font.woff", "assets/font.woff", "application/font-woff"},
      {o + "/assets/font.woff2", "assets/font.woff2", "application/font-woff"},
      {o + "/assets/font.ttf", "assets/font.ttf", "application/font-sfnt"},
      {o + "/data.json", "data.json", "application/json"},
      {o + "/assets/noise.bin", "assets/noise.bin", "application/octet-stream"},
  };
  const EmbeddedFileTable table = fixture_file_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const EmbeddedResponse r = serve_embedded_file(table, c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r.body), fixture_file(c.file));
    EXPECT_EQ(r.content_type, c.type);
    // The content_type field and the Content-Type header must agree.
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), o);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<missing>");
  }
}

// A page that is not valid UTF-8 goes out with the faulty byte replaced by the Unicode replacement
// character.
TEST(Serve, PagesGoOutAsValidUtf8) {
  const EmbeddedResponse r = serve_embedded_file(fixture_file_table(), "corvane://localhost/legacy.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), "<!doctype html>\n<html><body>caf\xEF\xBF\xBD</body></html>\n");
}

// A trailing slash is dropped, but an extra leading slash stays, so "//a" gives "/a". Broken
// percent escapes stay literal. A decoded byte that is not UTF-8 becomes the replacement
// character. An empty path, a query alone, or another origin gives index.html.
TEST(Serve, RequestedNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"corvane://localhost", "index.html"},
      {"corvane://localhost/", "index.html"},
      {"corvane://localhost?x=1", "index.html"},
      {"corvane://localhost/a/b/", "a/b"},
      {"corvane://localhost//a", "/a"},
      {"corvane://localhost/a%20b", "a b"},
      {"corvane://localhost/a%zzb%4", "a%zzb%4"},
      {"corvane://localhost/%FF.js", "\xEF\xBF\xBD.js"},
      {"http://elsewhere/a", "index.html"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(requested_name(url), name) << url;
}

// The 500 body names the requested name without its query, "settings", or index.html for the bare
// origin.
TEST(Serve, UnreadableConsolePageGivesTheErrorAnswer) {
  // A one-entry table whose "/index.html" stream is cut short: every candidate fails.
  const EmbeddedFileTable fixture = fixture_file_table();
  const Bytes good = find_entry(fixture.files, "/index.html")->value;
  const PhfEntry<Bytes> entries[] = {{"/index.html", good.first(good.size() / 2)}};
  // bucket_count(1) is 1, so a single pair covers the one entry.
  const Displacement pairs[] = {{0, 0}};
  EmbeddedFileTable broken;
  broken.files = PerfectHashMap<Bytes>{fixture.files.key, pairs, entries};

  struct Case {
    std::string url;
    std::string body;
  };
  const Case cases[] = {
      {"corvane://localhost/settings?x=1", "asset not found: settings"},
      {"corvane://localhost", "asset not found: index.html"},
  };
  for (const Case& c : cases) {
    const EmbeddedResponse r = serve_embedded_file(broken, c.url);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "corvane://localhost");
    EXPECT_EQ(text(r.body), c.body);
  }
  // An empty table answers the same way.
  EXPECT_EQ(serve_embedded_file(empty_file_table(), "corvane://localhost/").status, 500);
}

// Sniffing looks at leading bytes only. HTML is recognised after leading blanks and in either
// case. Near misses, script text and empty input give the empty string, which leaves the type to
// the name.
TEST(ContentType, SniffedSignatures) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string_view> cases[] = {
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"GIF89a...."s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0\0\0"s, "application/gzip"},
      {"\x7F" "ELF\x02\x01"s, "application/x-executable"},
      {"OggS\0\x02"s, "audio/ogg"},
      {"\0\0\0\x18" "ftypmp42"s, "video/mp4"},
      {"  <HTML><body>"s, "text/html"},
      {"<!DOCTYPE html>"s, "text/html"},
      {"<?xml version=\"1.0\"?>"s, "text/xml"},
      {"#!/bin/sh\necho"s, "text/x-shellscript"},
      // near misses
      {"wOFFxxxx"s, ""},
      {"<htmlx>"s, ""},
      {"export const a = 1;"s, ""},
      {""s, ""},
  };
  for (const auto& [bytes, type] : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_EQ(sniff_content_type({p, bytes.size()}), type) << bytes;
  }
}

// Only the last extension counts, so "a.tar.gz" falls to the default. An unknown extension or none
// gives text/html, a dot in a folder name is ignored, and a bare "js" counts as the extension
// itself.
TEST(ContentType, ExtensionFallback) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"a.bin", "application/octet-stream"}, {"a.less", "text/css"},        {"a.styl", "text/css"},
      {"a.csv", "text/csv"},                 {"a.ico", "image/vnd.microsoft.icon"},
      {"a.mjs", "text/javascript"},          {"a.jsonld", "application/ld+json"},
      {"a.mp4", "video/mp4"},                {"a.rtf", "application/rtf"}, {"a.txt", "text/plain"},
      {"a.tar.gz", "text/html"},             {"noextension", "text/html"}, {"js", "text/javascript"},
      {"dir.v2/file", "text/html"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_from_extension(name), type) << name;
}

}  // namespace
}  // namespace cv::web
