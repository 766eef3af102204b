// The preferences reader: whatever "desktop.json" text it takes is valid JSON, and the written
// form of what it read reads back as the same preferences.
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "cv/core/json.hpp"
#include "cv/state/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cvfuzz::as_text(data, size);
  const auto prefs = cv::parse_prefs(text);
  if (!prefs) return 0;
  cv::ParseOptions lenient;
  // Only the file's own keys must be unique; any other key is skipped, repeated or not.
  lenient.duplicates_top_level_only = true;
  lenient.unique_keys = {"workspace", "keep_awake", "bubble_visible", "bubble_x", "bubble_y"};
  lenient.lone_surrogates_as_replacement = true;
  cvfuzz::expect(cv::parse_strict(text, lenient).has_value(), "preferences read from a text that is not JSON", text);
  const auto again = cv::parse_prefs(cv::serialize_prefs(*prefs));
  cvfuzz::expect(again.has_value(), "written preferences do not read back", text);
  cvfuzz::expect(*again == *prefs, "written preferences read back as others", text);
  return 0;
}
