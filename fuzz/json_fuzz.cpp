// The strict JSON reader: whatever it accepts is one value of bounded depth in valid UTF-8, writes
// back to text it reads as the same value, and stops being valid once anything but white space
// follows it. Accept/reject against a second reader is compared by differential.py.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "cv/core/json.hpp"
#include "cv/core/utf8.hpp"

namespace {

// Deepest nesting of arrays and objects, strings skipped.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  cv::ParseOptions options;
  options.duplicates_top_level_only = data[0] & 1;
  options.lone_surrogates_as_replacement = data[0] & 2;
  const std::string_view text = cvfuzz::as_text(data + 1, size - 1);

  const auto value = cv::parse_strict(text, options);
  if (!value) return 0;
  cvfuzz::expect(cv::valid_utf8(text), "accepted text that is not UTF-8", text);
  cvfuzz::expect(nesting(text) <= cv::kMaxJsonDepth, "accepted nesting deeper than the limit", text);

  const std::string compact = cv::dump_compact(*value);
  const auto again = cv::parse_strict(compact, options);
  cvfuzz::expect(again.has_value(), "written form does not read back", text);
  cvfuzz::expect(*again == *value, "written form reads back as another value", text);
  const auto pretty = cv::parse_strict(cv::dump_pretty(*value), options);
  cvfuzz::expect(pretty && *pretty == *value, "indented form reads back as another value", text);

  using namespace std::string_view_literals;
  for (const std::string_view tail : {"\0"sv, " x"sv, "\t]"sv, " 0"sv, "\n\0\0"sv}) {
    const std::string longer = std::string(text) + std::string(tail);
    cvfuzz::expect(!cv::parse_strict(longer, options).has_value(), "accepted bytes after the value", text);
  }
  for (const char* ws : {" ", "\t\r\n"}) {
    cvfuzz::expect(cv::parse_strict(std::string(text) + ws, options).has_value(),
                   "refused white space after the value", text);
  }
  return 0;
}
