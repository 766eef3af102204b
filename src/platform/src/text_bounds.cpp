#include "cv/platform/text_bounds.hpp"

namespace cv::platform {

std::string shorten_for_reading(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every character starts with a byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::string text_arg_for_reading(const cv::Invocation& inv, const char* key, std::size_t max_chars) {
  auto it = inv.args.find(key);
  if (it != inv.args.end() && it->is_string()) return shorten_for_reading(it->get_ref<const std::string&>(), max_chars);
  return cv::arg<std::string>(inv, key);  // throws for anything but a string
}

}  // namespace cv::platform
