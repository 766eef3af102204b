#pragma once
#include <string>
#include <string_view>

#include "cv/local_files/result.hpp"

namespace cv::local_files {

// Standard alphabet, "=" padding, one line.
std::string base64_encode(std::string_view bytes);

// The lenient decoder for saved downloads: white space (TAB, LF, FF, CR, SPACE) is skipped, the
// first "=" ends the data, leftover bits are dropped unchecked. Any other byte outside the standard
// alphabet fails with "非法的 base64 字符：{c}", {c} being that byte read as U+0000..U+00FF.
Result<std::string> base64_decode(std::string_view text);

}  // namespace cv::local_files
