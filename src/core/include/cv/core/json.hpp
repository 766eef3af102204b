#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Key order matters in everything we write, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// JSON from outside the process (page calls, agent server answers, the release manifest, stored
// files) nests at most this deep; deeper text is refused before any value is built, so nothing
// that copies, walks, writes or destroys a value can run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct ParseOptions {
  // Refuse a key given twice only in the top-level object; nested objects may repeat keys (the
  // last one wins). For files whose own keys are read at the top and whose other keys are skipped.
  bool duplicates_top_level_only = false;
  // With duplicates_top_level_only: when not empty, only these top-level keys must be unique (the
  // ones a reader takes; it skips every other key whatever it holds).
  std::vector<std::string_view> unique_keys;
  // Read an escaped lone surrogate ("\ud800") as U+FFFD instead of refusing the text.
  bool lone_surrogates_as_replacement = false;
  // When not 0: refuse a text whose containers hold more members than this all together, before a
  // value is built (each member costs far more as a value than as text).
  std::size_t max_members = 0;
};

// Parses one JSON text: one value with only white space around it. None for malformed JSON, bytes
// that are not UTF-8, a byte-order mark, a key given twice in one object, nesting deeper than
// kMaxJsonDepth, or any other byte after the value (a NUL included).
std::optional<Json> parse_strict(std::string_view text, ParseOptions options = {});

// What made parse_strict refuse a text.
enum class JsonFault {
  none,
  syntax,               // not a JSON value (also an empty text or one cut short)
  not_utf8,
  byte_order_mark,
  nul_byte,
  too_deep,             // nesting past kMaxJsonDepth
  duplicate_key,
  trailing_bytes,       // something after the value
  number_out_of_range,  // a number no double can hold, such as 1e400
  too_many_members,     // past ParseOptions::max_members
};

struct StrictParse {
  std::optional<Json> value;
  JsonFault fault = JsonFault::none;  // none exactly when value is set
};

// parse_strict, telling why a text was refused. Finding the reason costs a second flat pass over
// a refused text only.
StrictParse parse_strict_explained(std::string_view text, ParseOptions options = {});

// Compact form: no spaces, no line breaks; non-ASCII stays UTF-8.
std::string dump_compact(const Json& value);

// Two-space indented form.
std::string dump_pretty(const Json& value);

// How a value is named in type-mismatch texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

// "invalid type: <unexpected>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);

}  // namespace cv
