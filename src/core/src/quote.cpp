#include "cv/core/quote.hpp"

#include <glib.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>

#include "cv/core/utf8.hpp"

namespace cv {
namespace {

// Combining marks are escaped so they do not visually merge with the preceding character or quote.
bool is_grapheme_extend(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string escape(std::string_view text, bool js) {
  std::string out = "\"";
  char buf[16];
  walk_utf8(
      text,
      [&](char32_t cp) {
        switch (cp) {
          case 0:
            out += js ? "\\u{0}" : "\\0";
            return;
          case '\t':
            out += "\\t";
            return;
          case '\r':
            out += "\\r";
            return;
          case '\n':
            out += "\\n";
            return;
          case '\\':
            out += "\\\\";
            return;
          case '"':
            out += "\\\"";
            return;
          default:
            break;
        }
        if (is_grapheme_extend(cp) || !is_printable(cp)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
      },
      [&](unsigned char byte) {
        if (js) {
          out += "\\u{fffd}";
        } else {
          std::snprintf(buf, sizeof buf, "\\x%02X", byte);
          out += buf;
        }
      });
  out += '"';
  return out;
}

}  // namespace

std::string quoted(std::string_view text) { return escape(text, false); }

std::string js_literal(std::string_view text) { return escape(text, true); }

std::string os_error(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf, so msg is used. For
  // example, 2 gives "No such file or directory (os error 2)".
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace cv
