/*
 * Turns one page call text into a BridgeRequest and builds the compact answer envelope that goes
 * back. read_bridge_request parses strictly, with escaped lone surrogates read as U+FFFD and at
 * most kMaxBridgeMembers values. A refused text gets an error chosen from the parse fault, and
 * IdFinder then scans the raw text for a top-level numeric "id" so that the refusal can still be
 * matched to its call. An object that parses yields its id, its required string "cmd" and, when
 * present, its "args". bridge_answer writes "id" (when known), "ok", then "value" or "error", in
 * that key order.
 */
#include "cv/core/bridge_message.hpp"

namespace cv {
namespace {

constexpr const char* kNotAnObject = "malformed call: the message must be a JSON object";

// The page gets told what is wrong with its text; the texts never quote it back.
std::string unreadable_text(JsonFault fault) {
  // Only the faults a caller can act on get their own text; syntax and none fall through to the
  // generic one. The too_deep text writes kMaxJsonDepth's 512 as a literal, so the two must change
  // together.
  switch (fault) {
    case JsonFault::too_deep:
      return "malformed call: the message must be a JSON object of at most 512 levels";
    case JsonFault::trailing_bytes:
      return "malformed call: more bytes follow the JSON value";
    case JsonFault::duplicate_key:
      return "malformed call: an object names the same key twice";
    case JsonFault::byte_order_mark:
      return "malformed call: the message starts with a byte order mark";
    case JsonFault::number_out_of_range:
      return "malformed call: a number is out of range";
    case JsonFault::nul_byte:
      return "malformed call: the message holds a NUL byte";
    case JsonFault::not_utf8:
      return "malformed call: the message is not UTF-8";
    case JsonFault::too_many_members:
      return "malformed call: the message holds more than " + std::to_string(kMaxBridgeMembers) + " values";
    case JsonFault::syntax:
    case JsonFault::none:
      break;
  }
  return "malformed call: the message is not valid JSON";
}

// Finds the top-level "id" of a text the strict reader refused, so that the call can still be
// answered. The SAX reader keeps no values and no recursion, whatever the nesting; a later
// syntax error does not undo an id already seen.
class IdFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<double> id;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    // Only an "id" key directly in the top-level object is wanted. For {"a":{"id":3},"id":7} the
    // inner key is seen at depth 2 and skipped, and the outer one at depth 1 gives 7.
    want_ = depth_ == 1 && is_object_top_ && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Stops at the first error; an id stored before it stays.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    want_ = false;
    return true;
  }
  bool number(double v) {
    // A top-level "id" given twice leaves the last number seen. A string or container value only
    // clears want_, so a non-numeric id stays unset.
    if (want_) id = v;
    return value();
  }
  bool open() {
    // Set for an array as well as an object. Keys at depth 1 can only come from a top-level
    // object, so a top-level array never yields an id.
    if (depth_ == 0) is_object_top_ = true;
    want_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    if (depth_ > 0) --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool is_object_top_ = false;
  bool want_ = false;
};

}  // namespace

BridgeRequest read_bridge_request(std::string_view text) {
  BridgeRequest out;
  StrictParse read = parse_strict_explained(text, {.lone_surrogates_as_replacement = true, .max_members = kMaxBridgeMembers});
  std::optional<Json>& parsed = read.value;
  if (!parsed || !parsed->is_object()) {
    // A text that parses but is not an object gets kNotAnObject. Only an unreadable text gets a
    // fault-specific text and the id search.
    out.error = parsed ? std::string(kNotAnObject) : unreadable_text(read.fault);
    if (!parsed) {
      IdFinder finder;
      // Non-strict, so the scan ends after the first complete value. Bytes after it cannot discard
      // an id already read.
      Json::sax_parse(text.begin(), text.end(), &finder, nlohmann::detail::input_format_t::json, false);
      out.id = finder.id;
    }
    return out;
  }
  auto id = parsed->find("id");
  // The id is taken before "cmd" is checked, so the "no command name" answer still carries it. A
  // non-numeric id is ignored, and integers past 2^53 lose precision as doubles.
  if (id != parsed->end() && id->is_number()) out.id = id->get<double>();
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    out.error = "malformed call: no command name";
    return out;
  }
  out.cmd = cmd->get<std::string>();
  auto args = parsed->find("args");
  // Without "args", out.args keeps its default.
  if (args != parsed->end()) out.args = std::move(*args);
  return out;
}

std::string bridge_answer(bool ok, const Json& value_or_error, std::optional<double> id) {
  Json envelope = Json::object();
  // The envelope is an ordered Json, so the keys come out as id, ok, value or error.
  if (id) envelope["id"] = *id;
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = value_or_error;
  return dump_compact(envelope);
}

}  // namespace cv
