/*
 * Reads the value syntax of unit files: trimming blanks, taking words with C escapes and quotes,
 * splitting environment values and shell command strings into words, and checking, setting and
 * reading "NAME=value" entries kept in a vector. next_word eats from the front of the view it is
 * given, so a caller loops on it until Got::end or Got::error. env_set and env_get share one rule:
 * an entry's name is everything before its first '='.
 */
#include "unit_syntax.hpp"

#include <cstdint>
#include <utility>

#include "cv/core/fs.hpp"
#include "cv/core/utf8.hpp"
#include "text_util.hpp"

namespace cv::service::detail {

std::string_view sd_strip(std::string_view s) {
  while (!s.empty() && sd_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && sd_space(s.back())) s.remove_suffix(1);
  return s;
}

void skip_space(std::string_view& p) {
  while (!p.empty() && sd_space(p.front())) p.remove_prefix(1);
}

namespace {

bool valid_code_point(std::uint32_t c) {
  // Refuses values above 0x10FFFF, surrogates (the mask keeps D800–DFFF equal to 0xD800),
  // FDD0–FDEF, and any value whose low 16 bits are FFFE or FFFF; for example 0x1FFFF & 0xFFFE is
  // 0xFFFE, so it is refused.
  return c < 0x110000 && (c & 0xFFFFF800) != 0xD800 && !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE;
}

// One C escape after a backslash: the bytes it stands for and how many
// characters of `v` it takes; none for one systemd does not know (an unknown
// letter, too few digits, NUL, a byte above 255, \U beyond Unicode).
std::optional<std::pair<std::string, size_t>> c_escape(std::string_view v) {
  if (v.empty()) return std::nullopt;
  static constexpr std::string_view kLetters = "abfnrtv\\\"'s", kMeans = "\a\b\f\n\r\t\v\\\"' ";
  if (auto at = kLetters.find(v[0]); at != std::string_view::npos) return std::pair{std::string(1, kMeans[at]), 1};
  size_t skip = 1, digits = 0;
  int base = 16;
  switch (v[0]) {
    case 'x': digits = 2; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    // Octal counts the leading digit itself, so skip is 0: "101" gives 1*64+0*8+1 = 65, which is
    // 'A', and takes 3 characters.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': skip = 0, digits = 3, base = 8; break;
    default: return std::nullopt;
  }
  if (v.size() < skip + digits) return std::nullopt;
  std::uint32_t n = 0;
  for (size_t i = skip; i < skip + digits; ++i) {
    int d = cv::hex_digit_value(v[i]);
    // Digits are read as hex, so base 8 must refuse 8 and 9 here.
    if (d < 0 || d >= base) return std::nullopt;
    n = n * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  // A zero value such as "\x00" is refused, so no word ever holds NUL.
  if (n == 0) return std::nullopt;
  std::string out;
  if (v[0] == 'x' || base == 8) {
    // Three octal digits reach 0777 = 511, so this limit matters for octal as well as for \x.
    if (n > 255) return std::nullopt;
    out += static_cast<char>(n);
  } else {
    if (v[0] == 'U' && !valid_code_point(n)) return std::nullopt;
    cv::append_utf8(out, static_cast<char32_t>(n));  // surrogates too, as systemd writes them
  }
  return std::pair{out, skip + digits};
}


}  // namespace

Got next_word(std::string_view& p, std::string& out, bool relax) {
  out.clear();
  skip_space(p);
  if (p.empty()) return Got::end;
  size_t i = 0;
  char quote = 0;
  // Blanks end a word only outside quotes; the quote marks are dropped, so a"b c"d gives the
  // single word "ab cd".
  while (i < p.size() && (quote || !sd_space(p[i]))) {
    char c = p[i];
    if (c == '\\') {
      // A backslash as the very last character cannot be read, in relaxed mode too.
      if (i + 1 >= p.size()) return Got::error;
      if (auto esc = c_escape(p.substr(i + 1))) {
        out += esc->first;
        i += 1 + esc->second;
      } else if (relax) {
        out += '\\';
        out += p[i + 1];
        i += 2;
      } else {
        return Got::error;
      }
    } else if (quote ? c == quote : (c == '"' || c == '\'')) {
      quote = quote ? 0 : c;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  if (quote) return Got::error;
  p.remove_prefix(i);
  // Skipping blanks after the word leaves p empty after the last word, so the next call returns
  // Got::end.
  skip_space(p);
  return Got::word;
}

std::vector<std::string> split_value(std::string_view v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < v.size() && sd_space(v[i])) ++i;
    if (i >= v.size()) return out;
    std::string w;
    char quote = 0;
    while (i < v.size() && (quote || !sd_space(v[i]))) {
      char c = v[i++];
      // Here a backslash copies the next character as it is, with no C escapes, and an unclosed
      // quote simply runs to the end of the value without error.
      if (c == '\\' && i < v.size()) w += v[i++];
      else if (quote ? c == quote : (c == '"' || c == '\'')) quote = quote ? 0 : c;
      else w += c;
    }
    out.push_back(std::move(w));
  }
}

// The arguments systemd starts the program with.
std::optional<std::vector<std::string>> shell_words(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(w)), w.clear(), in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < s.size()) {
        if (s[i + 1] != '\n') w += s[i + 1];
        ++i;
      }
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      w += s.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() && std::string_view("$`\"\\\n").find(s[j + 1]) != std::string_view::npos) {
          if (s[j + 1] != '\n') w += s[j + 1];
          ++j;
        } else {
          w += s[j];
        }
      }
      if (j >= s.size()) return std::nullopt;
      i = j;
    } else {
      w += c;
    }
  }
  if (in_word) out.push_back(std::move(w));
  return out;
}

// The value given to `--name` as "--name value" or "--name=value"; only the
// first mention counts. `seen` tells whether the name is there at all.
bool valid_env_name(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool valid_env_assignment(std::string_view a) {
  size_t eq = a.find('=');
  if (eq == std::string_view::npos || !valid_env_name(a.substr(0, eq))) return false;
  std::string_view v = a.substr(eq + 1);
  if (!cv::valid_utf8(v)) return false;
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    // A value must be valid UTF-8 with no control byte except tab and newline, and no DEL.
    if ((u < ' ' && c != '\t' && c != '\n') || u == 0x7f) return false;
  }
  return true;
}

void env_set(std::vector<std::string>& env, std::string assignment) {
  // The name keeps its '=', so an entry "ABC=1" is not taken for the name "AB". The assignment is
  // expected to hold '='.
  std::string_view name = std::string_view(assignment).substr(0, assignment.find('=') + 1);
  for (auto& e : env) {
    if (starts_with(e, name)) {
      e = std::move(assignment);
      return;
    }
  }
  env.push_back(std::move(assignment));
}

std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && starts_with(e, name)) v = e.substr(name.size() + 1);
  return v;
}

std::vector<std::string> referenced_names(std::string_view a) {
  std::vector<std::string> out;
  // A whole word "$NAME" gives the rest of the word as one name, as expanded_argv reads it;
  // otherwise only "${…}" names are gathered and "$$" is skipped.
  if (a.size() > 1 && a[0] == '$' && a[1] != '{' && a[1] != '$') {
    out.emplace_back(a.substr(1));
    return out;
  }
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == '$' && a[i + 1] == '$') {
      ++i;
    } else if (a[i] == '$' && a[i + 1] == '{') {
      size_t j = a.find('}', i + 2);
      // With no closing brace the rest of the word names nothing.
      if (j == std::string_view::npos) break;
      out.emplace_back(a.substr(i + 2, j - i - 2));
      i = j;
    }
  }
  return out;
}

}  // namespace cv::service::detail
