/*
 * Picks a MIME type for a served file. sniff_content_type tests the leading bytes against a fixed
 * list of signatures in order and returns the first match, or empty. content_type_from_extension
 * looks the name's extension up in a small table. content_type_for combines the two, preferring
 * the sniffed type except for ".svg" names and when sniffing finds nothing.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "cv/web/serve.hpp"

namespace cv::web {
namespace {

using Span = std::span<const std::uint8_t>;

// Bounds-checked comparison of sig against the bytes at offset at; a buffer too short for the
// whole signature is a miss, so a 3-byte file never matches "GIF87a".
bool has_at(Span b, std::size_t at, std::string_view sig) {
  if (b.size() < at + sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i)
    if (b[at + i] != static_cast<std::uint8_t>(sig[i])) return false;
  return true;
}

bool starts(Span b, std::string_view sig) { return has_at(b, 0, sig); }

using namespace std::string_view_literals;

// Font flavours that follow a WOFF/WOFF2 signature: TrueType outlines or CFF ("OTTO").
bool woff_flavour(Span b) { return has_at(b, 4, "\x00\x01\x00\x00"sv) || has_at(b, 4, "OTTO"); }

// Skips leading whitespace, then matches a known tag case-insensitively and requires a space or
// ">" right after it, so "<b>" matches but "<button" does not. Only the input is lowered, which
// works because every tag is already lower case.
bool html_like(Span b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1",   "<div",  "<font", "<table",
      "<a",             "<style", "<title", "<b",     "<body",   "<br", "<p",   "<!--"};
  for (std::string_view tag : kTags) {
    // The tag plus its following byte must fit, so a file that ends right after "<html" is not
    // recognised.
    if (b.size() < i + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k)
      same = std::tolower(b[i + k]) == static_cast<unsigned char>(tag[k]);
    if (!same) continue;
    const std::uint8_t end = b[i + tag.size()];
    if (end == ' ' || end == '>') return true;
  }
  return false;
}

}  // namespace

// Order matters where signatures overlap. "ftypavif" and "ftypheic" are tested before the generic
// "ftyp" check, so those files are not typed video/mp4, and the RIFF forms are told apart by the
// four bytes at offset 8.
std::string_view sniff_content_type(Span b) {
  // Images
  if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "RIFF") && has_at(b, 8, "WEBP")) return "image/webp";
  if (starts(b, "BM") && b.size() >= 14 && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0) return "image/bmp";
  if (starts(b, "\x00\x00\x01\x00"sv) && b.size() >= 6 && b[4] != 0) return "image/vnd.microsoft.icon";
  if (starts(b, "II*\x00"sv) || starts(b, "MM\x00*"sv)) return "image/tiff";
  if (has_at(b, 4, "ftypavif")) return "image/avif";
  if (has_at(b, 4, "ftypheic")) return "image/heif";
  // Fonts
  if (starts(b, "wOFF") && woff_flavour(b)) return "application/font-woff";
  if (starts(b, "wOF2") && woff_flavour(b)) return "application/font-woff";
  if (starts(b, "\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
  if (starts(b, "OTTO\x00"sv)) return "application/font-sfnt";
  // Audio and video
  if (has_at(b, 4, "ftyp") && b.size() >= 12) return "video/mp4";
  if (starts(b, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (starts(b, "RIFF") && has_at(b, 8, "AVI ")) return "video/x-msvideo";
  if (starts(b, "RIFF") && has_at(b, 8, "WAVE")) return "audio/x-wav";
  if (starts(b, "OggS")) return "audio/ogg";
  if (starts(b, "fLaC")) return "audio/x-flac";
  if (starts(b, "ID3") || starts(b, "\xFF\xFB"sv) || starts(b, "\xFF\xF3"sv) || starts(b, "\xFF\xF2"sv))
    return "audio/mpeg";
  // Archives
  if (starts(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts(b, "\x1F\x8B\x08"sv)) return "application/gzip";
  // The marker sits at offset 257, so only buffers of at least 262 bytes can match.
  if (has_at(b, 257, "ustar")) return "application/x-tar";
  if (starts(b, "BZh")) return "application/x-bzip2";
  if (starts(b, "\xFD" "7zXZ\x00"sv)) return "application/x-xz";
  if (starts(b, "7z\xBC\xAF\x27\x1C"sv)) return "application/x-7z-compressed";
  if (starts(b, "\x28\xB5\x2F\xFD"sv)) return "application/zstd";
  if (starts(b, "\x00" "asm"sv)) return "application/wasm";
  // Documents
  if (starts(b, "%PDF-")) return "application/pdf";
  if (starts(b, "{\\rtf")) return "application/rtf";
  // Executables
  if (starts(b, "\x7F" "ELF"sv)) return "application/x-executable";
  if (starts(b, "MZ") && b.size() >= 64) return "application/vnd.microsoft.portable-executable";
  // Text formats
  if (html_like(b)) return "text/html";
  if (starts(b, "<?xml")) return "text/xml";
  if (starts(b, "#!")) return "text/x-shellscript";
  return {};
}

// With no dot the whole name is the key, so a name "bin" gives application/octet-stream. The match
// is case-sensitive, so "LOGO.SVG" is unknown and falls to text/html.
std::string_view content_type_from_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  struct Row { std::string_view ext, type; };
  static constexpr Row kTypes[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"},          {"less", "text/css"},
      {"sass", "text/css"},                {"styl", "text/css"},         {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"},   {"json", "application/json"},
      {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},         {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  };
  for (const Row& r : kTypes)
    if (r.ext == ext) return r.type;
  return "text/html";
}

// ".svg" is decided first because SVG text starting with "<?xml" would otherwise be sniffed as
// text/xml. Other names use the extension only when sniffing returns nothing.
std::string content_type_for(std::string_view requested, Span bytes) {
  if (requested.ends_with(".svg")) return std::string(content_type_from_extension(requested));
  const std::string_view sniffed = sniff_content_type(bytes);
  if (sniffed.empty() || sniffed == "text/plain") return std::string(content_type_from_extension(requested));
  return std::string(sniffed);
}

}  // namespace cv::web
