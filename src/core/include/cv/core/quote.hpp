#pragma once
#include <string>
#include <string_view>

namespace cv {

// The quoted form used in log and error texts: the text between double quotes, with a backslash
// before every double quote and backslash, \0 \t \r \n for those controls, \u{hex} for any other
// character that is not printable or is a combining mark, and \xNN for each byte that is not UTF-8
// (paths can hold such bytes).
std::string quoted(std::string_view text);

// A script string literal for the page initialisation script: the quoted form, except that NUL is
// written \u{0} so a following digit can never turn it into another escape.
std::string js_literal(std::string_view text);

// The operating system's text for an error number: "<description> (os error <n>)".
std::string os_error(int errnum);

}  // namespace cv
