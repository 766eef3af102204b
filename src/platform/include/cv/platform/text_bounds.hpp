#pragma once
// Texts a page hands to a dialog, cut to what a person reads before any layout work sees them.
#include <cstddef>
#include <string>
#include <string_view>

#include "cv/core/dispatch.hpp"

namespace cv::platform {

// A message box's text; a window title or a button label.
inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr std::size_t kMaxLabelChars = 200;

// The text itself when it has at most `max_chars` characters; else its first `max_chars`
// characters followed by "…". Cuts only between characters of valid UTF-8, and reads no further
// into the text than the cut.
std::string shorten_for_reading(std::string_view text, std::size_t max_chars);

// The call's required text argument `key`, cut as above without copying the whole text first; a
// missing or mistyped one throws the dispatcher's usual error.
std::string text_arg_for_reading(const cv::Invocation& inv, const char* key, std::size_t max_chars);

}  // namespace cv::platform
