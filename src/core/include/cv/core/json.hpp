#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Key order matters in everything we write, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// Parses one JSON value. None for malformed JSON, bytes that are not UTF-8, a key given twice in
// one object, or anything but white space after the value.
std::optional<Json> parse_strict(std::string_view text);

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
