// systemd's word syntax, shared by the unit file reader and the start-time
// reading of a loaded unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::service::detail {

// systemd's own idea of white space: no \v or \f, no Unicode blanks.
inline bool sd_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view sd_strip(std::string_view s);
void skip_space(std::string_view& p);

enum class Got { word, end, error };

// The next word of `p` as systemd takes it from a unit line: white space
// separates, double and single quotes group anywhere in a word, a backslash
// starts a C escape (in quotes too). `relax` keeps an unknown escape as it
// stands, as ExecStart= does. `p` is left at the next word.
Got next_word(std::string_view& p, std::string& out, bool relax);

// A variable's value split into words as systemd splits "$NAME": at blanks,
// quotes removed, a backslash taking the next character as it is.
std::vector<std::string> split_value(std::string_view v);

// The words of a shell command string as sh splits them: quotes and
// backslashes by the shell's rules; expansions are left as written. None when
// a quote is left open.
std::optional<std::vector<std::string>> shell_words(std::string_view s);

// The names a word of ExecStart= takes from the environment at start
// ("${NAME}" anywhere, or "$NAME" as the whole word).
std::vector<std::string> referenced_names(std::string_view word);

bool valid_env_name(std::string_view n);
// NAME=value with a valid name and a UTF-8 value free of control characters but tab and newline.
bool valid_env_assignment(std::string_view a);
// Sets NAME=value in place of an earlier NAME, else at the end.
void env_set(std::vector<std::string>& env, std::string assignment);
// The value of NAME; the last one counts.
std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view name);

}  // namespace cv::service::detail
