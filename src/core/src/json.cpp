#include "cv/core/json.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "cv/core/quote.hpp"
#include "cv/core/utf8.hpp"

namespace cv {
namespace {

// The code unit of a "\uXXXX" escape starting at text[at] (the backslash), or -1.
long escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int h = hex_digit_value(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One flat pass before the real parser: refuses what it would misjudge or could not survive (a NUL,
// which it takes for the end of the input; nesting past the limit) and, when asked, rewrites
// escaped lone surrogates to U+FFFD. `rewritten` stays empty when nothing was rewritten.
JsonFault prescan(std::string_view text, bool fix_surrogates, std::size_t max_members, std::string& rewritten) {
  std::size_t depth = 0, copied = 0, members = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return JsonFault::nul_byte;
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJsonDepth) return JsonFault::too_deep;
        ++members;  // its first member, if any
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (c == ',') {
        ++members;
      }
      if (max_members != 0 && members > max_members) return JsonFault::too_many_members;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    long unit = fix_surrogates ? escaped_unit(text, i) : -1;
    if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
      i += 11;  // a proper pair stays as written
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      rewritten.append(text.substr(copied, i - copied));
      rewritten.append("\\ufffd");
      copied = i + 6;
      i += 5;
      continue;
    }
    ++i;  // the escaped character, whatever it is, cannot end the string
  }
  if (copied != 0) rewritten.append(text.substr(copied));
  return JsonFault::none;
}

// Keeps nothing but the kind of the first error.
class FaultFinder : public nlohmann::json_sax<Json> {
 public:
  int error_id = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_id = e.id;
    return false;
  }
};

// Why the parser refused a text that passed the prescan. A parse that does not insist on the end
// of the input tells a complete value followed by more bytes from a broken one.
JsonFault diagnose(std::string_view text) {
  if (!valid_utf8(text)) return JsonFault::not_utf8;
  FaultFinder finder;
  bool value_read = Json::sax_parse(text.begin(), text.end(), &finder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/false);
  constexpr int kNumberOverflow = 406;  // nlohmann's out_of_range id for a number no double holds
  if (finder.error_id == kNumberOverflow) return JsonFault::number_out_of_range;
  return value_read ? JsonFault::trailing_bytes : JsonFault::syntax;
}

}  // namespace

std::optional<Json> parse_strict(std::string_view text, ParseOptions options) {
  return parse_strict_explained(text, std::move(options)).value;
}

StrictParse parse_strict_explained(std::string_view text, ParseOptions options) {
  auto refused = [](JsonFault fault) { return StrictParse{std::nullopt, fault}; };
  // The parser would silently skip a byte-order mark; a file that starts with one is not JSON to us.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return refused(JsonFault::byte_order_mark);
  std::string rewritten;
  if (JsonFault fault = prescan(text, options.lone_surrogates_as_replacement, options.max_members, rewritten); fault != JsonFault::none)
    return refused(fault);
  if (!rewritten.empty()) text = rewritten;

  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (options.duplicates_top_level_only) {
          if (keys.size() != 1) break;
          const auto& only = options.unique_keys;
          if (!only.empty() && std::find(only.begin(), only.end(), parsed.get<std::string>()) == only.end()) break;
        }
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return refused(diagnose(text));
  if (duplicate) return refused(JsonFault::duplicate_key);
  return StrictParse{std::move(value), JsonFault::none};
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string s = value.dump();
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string:
      return "string " + cv::quoted(value.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

}  // namespace cv
