/*
 * Reads a service unit's text as systemd would and turns it into the settings this service needs.
 * FileReader joins continuation lines, tracks the section and, for ExecStart=, ExecStop=,
 * WorkingDirectory=, Environment=, Type= and StandardOutput=, applies systemd's word splitting, C
 * escapes and % specifiers through Specifiers, stopping at the first fatal setting. service_def
 * takes a loaded unit, builds the environment the program would get, expands $ variables in each
 * ExecStart= and looks for --port and --data-dir as arguments or inside a shell command string.
 * The data folder comes from --data-dir or from the working directory, whichever is given on the
 * later line.
 */
#include "cv/service/unit_read.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "cv/core/fs.hpp"
#include "cv/core/utf8.hpp"
#include "files.hpp"
#include "text_util.hpp"

namespace cv::service {

using namespace detail;

namespace {

// systemd's own idea of white space: no \v or \f, no Unicode blanks.
bool sd_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view sd_strip(std::string_view s) {
  while (!s.empty() && sd_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && sd_space(s.back())) s.remove_suffix(1);
  return s;
}

void skip_space(std::string_view& p) {
  while (!p.empty() && sd_space(p.front())) p.remove_prefix(1);
}

bool valid_code_point(std::uint32_t c) {
  // Rejects values above 0x10FFFF, the surrogates (the mask clears the low 11 bits, so D800 to
  // DFFF all match), FDD0 to FDEF, and any value whose low 16 bits are FFFE or FFFF.
  return c < 0x110000 && (c & 0xFFFFF800) != 0xD800 && !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE;
}

// One C escape after a backslash: the bytes it stands for and how many
// characters of `v` it takes; none for one systemd does not know (an unknown
// letter, too few digits, NUL, a byte above 255, \U beyond Unicode).
std::optional<std::pair<std::string, size_t>> c_escape(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // The two strings are aligned by index, so a letter's meaning sits at the same position; 's'
  // stands for a space.
  static constexpr std::string_view kLetters = "abfnrtv\\\"'s", kMeans = "\a\b\f\n\r\t\v\\\"' ";
  if (auto at = kLetters.find(v[0]); at != std::string_view::npos) return std::pair{std::string(1, kMeans[at]), 1};
  size_t skip = 1, digits = 0;
  int base = 16;
  switch (v[0]) {
    case 'x': digits = 2; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    // An octal escape begins at its first digit, so skip is 0 and all three digits are read from
    // v: \101 gives 65 and takes 3 characters, while \x41 skips the 'x' and also takes 3.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': skip = 0, digits = 3, base = 8; break;
    default: return std::nullopt;
  }
  if (v.size() < skip + digits) return std::nullopt;
  std::uint32_t n = 0;
  for (size_t i = skip; i < skip + digits; ++i) {
    int d = cv::hex_digit_value(v[i]);
    // A character that is not a hex digit fails, and in octal so do 8, 9 and the letters, since
    // they are not below the base.
    if (d < 0 || d >= base) return std::nullopt;
    n = n * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  if (n == 0) return std::nullopt;
  std::string out;
  if (v[0] == 'x' || base == 8) {
    // Three octal digits reach 0777 = 511, so this bound matters for octal; two hex digits never
    // pass 255.
    if (n > 255) return std::nullopt;
    out += static_cast<char>(n);
  } else {
    if (v[0] == 'U' && !valid_code_point(n)) return std::nullopt;
    cv::append_utf8(out, static_cast<char32_t>(n));  // surrogates too, as systemd writes them
  }
  return std::pair{out, skip + digits};
}

enum class Got { word, end, error };

// The next word of `p` as systemd takes it from a unit line: white space
// separates, double and single quotes group anywhere in a word, a backslash
// starts a C escape (in quotes too). `relax` keeps an unknown escape as it
// stands, as ExecStart= does. `p` is left at the next word.
Got next_word(std::string_view& p, std::string& out, bool relax) {
  out.clear();
  skip_space(p);
  if (p.empty()) return Got::end;
  size_t i = 0;
  char quote = 0;
  // Outside quotes a blank ends the word; inside quotes blanks become part of it.
  while (i < p.size() && (quote || !sd_space(p[i]))) {
    char c = p[i];
    if (c == '\\') {
      // A backslash with nothing after it is an error even when relax is set.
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
  // p is moved only on success, so after an error it still starts at the word that failed.
  p.remove_prefix(i);
  skip_space(p);
  return Got::word;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string absolute_env_or(const char* name, std::string fallback) {
  auto v = env_text(name);
  // Only a non-empty absolute value counts; an unset, empty or relative one gives the fallback.
  return v && !v->empty() && v->front() == '/' ? *v : fallback;
}

std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string s;
  // Only the first line is used, stripped; a file that cannot be opened gives "".
  std::getline(in, s);
  return std::string(sd_strip(s));
}

std::string os_release(std::string_view key) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      // Matching on "KEY=" keeps ID from matching ID_LIKE=.
      if (!starts_with(line, std::string(key) + "=")) continue;
      std::string_view v = sd_strip(std::string_view(line).substr(key.size() + 1));
      // One pair of matching quotes is removed, e.g. VERSION_ID="12" gives 12.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // Only the first file that opens is searched; /usr/lib/os-release is read only when
    // /etc/os-release cannot be opened.
    return "";
  }
  return "";
}

std::string host_name() {
  char buf[256] = {};
  // The buffer is zeroed and its last byte is never written, so the name stays NUL-terminated even
  // if cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string architecture() {
#if defined(__x86_64__)
  return "x86-64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "";
#endif
}

// The specifiers systemd 252 knows in a service unit, for the user or the
// system manager. The unit is "corvane.service", never an instance.
class Specifiers {
 public:
  // system_ picks the system manager's fixed answers; path_ is the unit file, used by %y and %Y.
  Specifiers(Kind kind, const fs::path& path) : system_(kind == Kind::SystemdSystem), path_(path) {}

  // None for an unknown specifier (or one that cannot be resolved here).
  std::optional<std::string> expand(std::string_view s) const {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        out += s[i];
        continue;
      }
      if (i + 1 >= s.size()) {  // a stray "%" at the end stays
        out += '%';
        break;
      }
      // The character after '%' selects the value, so "%%" gives "%", and one unknown specifier
      // makes the whole string unresolvable.
      auto v = value(s[++i]);
      if (!v) return std::nullopt;
      out += *v;
    }
    return out;
  }

  // For the user manager an absolute HOME wins over the passwd entry's home folder.
  std::string home() const { return system_ ? "/root" : absolute_env_or("HOME", passwd().dir); }

 private:
  struct Passwd {
    std::string name, dir, shell, group;
    std::uint32_t gid = 0;
  };
  // Looks up the entry for uid(); without one the name and group become numbers, the gid from
  // getgid().
  Passwd passwd() const {
    Passwd p;
    std::uint32_t id = uid();
    if (struct passwd* pw = ::getpwuid(id)) {
      p.name = pw->pw_name;
      p.dir = pw->pw_dir;
      p.shell = pw->pw_shell;
      p.gid = pw->pw_gid;
      if (struct group* gr = ::getgrgid(pw->pw_gid)) p.group = gr->gr_name;
      else p.group = std::to_string(pw->pw_gid);
    } else {
      p.name = std::to_string(id);
      p.gid = static_cast<std::uint32_t>(::getgid());
      p.group = std::to_string(p.gid);
    }
    return p;
  }
  std::string config() const { return system_ ? "/etc" : absolute_env_or("XDG_CONFIG_HOME", home() + "/.config"); }
  std::optional<std::string> runtime() const {
    if (system_) return "/run";
    auto v = env_text("XDG_RUNTIME_DIR");
    // A user manager without an absolute XDG_RUNTIME_DIR has no runtime folder, so %t and %d fail
    // to resolve.
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return v;
  }
  std::string tmp(const char* fallback) const {
    // The first absolute value of TMPDIR, TEMP and TMP wins, in that order.
    for (const char* n : {"TMPDIR", "TEMP", "TMP"})
      if (auto v = env_text(n); v && !v->empty() && v->front() == '/') return *v;
    return fallback;
  }

  std::optional<std::string> value(char c) const {
    switch (c) {
      case '%': return "%";
      case 'n': return "corvane.service";
      case 'N': case 'p': case 'P': case 'j': case 'J': return "corvane";
      case 'i': case 'I': return "";
      case 'f': return "/corvane";
      case 'y': return path_.string();
      case 'Y': return path_.parent_path().string();
      case 'h': return home();
      case 'u': return system_ ? "root" : passwd().name;
      case 'U': return system_ ? "0" : std::to_string(uid());
      case 'g': return system_ ? "root" : passwd().group;
      case 'G': return system_ ? "0" : std::to_string(passwd().gid);
      case 's': return system_ ? "/bin/sh" : absolute_env_or("SHELL", passwd().shell);
      case 't': return runtime();
      case 'd': {
        auto r = runtime();
        if (!r) return std::nullopt;
        return *r + "/credentials/corvane.service";
      }
      case 'S': return system_ ? "/var/lib" : config();
      case 'E': return config();
      case 'C': return system_ ? "/var/cache" : absolute_env_or("XDG_CACHE_HOME", home() + "/.cache");
      case 'L': return system_ ? "/var/log" : config() + "/log";
      case 'T': return tmp("/tmp");
      case 'V': return tmp("/var/tmp");
      case 'H': return host_name();
      case 'l': {
        std::string h = host_name();
        // The short host name is the text before the first dot, or the whole name when there is
        // none.
        return h.substr(0, h.find('.'));
      }
      case 'q': {
        std::ifstream in("/etc/machine-info");
        std::string line;
        while (std::getline(in, line)) {
          if (!starts_with(line, "PRETTY_HOSTNAME=")) continue;
          std::string_view v = sd_strip(std::string_view(line).substr(16));
          // Only double quotes are removed here; an empty value goes on to the next line and
          // finally to the short host name.
          if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
          if (!v.empty()) return std::string(v);
        }
        std::string h = host_name();
        return h.substr(0, h.find('.'));
      }
      case 'm': return first_line_of("/etc/machine-id");
      case 'b': {
        std::string b = first_line_of("/proc/sys/kernel/random/boot_id");
        std::string out;
        // The boot id is given without its dashes.
        for (char ch : b)
          if (ch != '-') out += ch;
        return out;
      }
      case 'v': {
        struct utsname u {};
        return ::uname(&u) == 0 ? std::string(u.release) : std::string();
      }
      case 'a': return architecture();
      case 'o': return os_release("ID");
      case 'w': return os_release("VERSION_ID");
      case 'W': return os_release("VARIANT_ID");
      case 'B': return os_release("BUILD_ID");
      case 'A': return os_release("IMAGE_VERSION");
      case 'M': return os_release("IMAGE_ID");
      default: return std::nullopt;
    }
  }

  bool system_;
  fs::path path_;
};

// "/a//b/./c/" -> "/a/b/c"; ".." is kept.
std::string simplified(std::string_view p) {
  std::string out;
  bool absolute = !p.empty() && p.front() == '/';
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    i = j + 1;
  }
  // When every segment was dropped the result is "/" for an absolute path and "." otherwise, e.g.
  // "./" gives ".".
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

// Only a whole ".." segment counts; "a..b" does not.
bool has_dotdot(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

bool safe_program(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control characters 1 to 31, both quotes, the backslash and 0x7f make a program name
    // unusable.
    if ((u > 0 && u < ' ') || c == '"' || c == '\'' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

bool valid_file_name(std::string_view s) {
  // A bare name of at most 255 bytes, with no '/' and not "." or "..".
  return !s.empty() && s.size() <= 255 && s.find('/') == std::string_view::npos && s != "." && s != "..";
}

bool valid_env_name(std::string_view n) {
  // Letters, digits and '_' only, and not starting with a digit.
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool valid_env_assignment(std::string_view a) {
  size_t eq = a.find('=');
  if (eq == std::string_view::npos || !valid_env_name(a.substr(0, eq))) return false;
  std::string_view v = a.substr(eq + 1);
  // The value must be valid UTF-8 and hold no control character other than tab and newline.
  if (!cv::valid_utf8(v)) return false;
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < ' ' && c != '\t' && c != '\n') || u == 0x7f) return false;
  }
  return true;
}

// Sets NAME=value in place of an earlier NAME, else at the end.
void env_set(std::vector<std::string>& env, std::string assignment) {
  // The name keeps its '=', so "A=1" does not replace "AB=2".
  std::string_view name = std::string_view(assignment).substr(0, assignment.find('=') + 1);
  for (auto& e : env) {
    if (starts_with(e, name)) {
      e = std::move(assignment);
      return;
    }
  }
  env.push_back(std::move(assignment));
}

class FileReader {
 public:
  FileReader(const fs::path& path, Kind kind) : spec_(kind, path), system_(kind == Kind::SystemdSystem) {}

  LoadedUnit read(std::string_view text) {
    LoadedUnit u;
    for (const auto& [line, no] : logical_lines(text)) {
      std::optional<std::string> fatal = assignment(u, line, no);
      if (!fatal) continue;
      // The first fatal setting ends the reading: systemd loads nothing of the unit.
      LoadedUnit bad;
      bad.load_state = state_;
      bad.load_error = *fatal;
      return bad;
    }
    std::optional<std::string> refusal;
    // Checked only after all lines are read, since a later empty ExecStart= or ExecStop= can clear
    // what earlier lines set.
    if (u.exec_start.empty() && !has_stop_ && !success_action_)
      refusal = "Service has no ExecStart=, ExecStop=, or SuccessAction=. Refusing.";
    else if (u.exec_start.size() > 1 && type_ != "oneshot")
      refusal = "Service has more than one ExecStart= setting, which is only allowed for Type=oneshot services. Refusing.";
    if (refusal) {
      LoadedUnit bad;
      bad.load_state = "bad-setting";
      bad.load_error = *refusal;
      return bad;
    }
    // A user unit without WorkingDirectory= gets the home folder, prefixed with '!' as a
    // missing-ok one; service_def recognises this default.
    if (u.working_directory.empty() && !system_) u.working_directory = "!" + spec_.home();
    return u;
  }

 private:
  // Lines as systemd joins them: "\n", "\r\n" and "\r" end a line; comment
  // lines are dropped, also inside a continuation; a line ending in an
  // unescaped backslash goes on with the next, the backslash read as a blank.
  static std::vector<std::pair<std::string, size_t>> logical_lines(std::string_view text) {
    if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::pair<std::string, size_t>> out;
    std::optional<std::string> cont;
    size_t no = 0;
    for (size_t i = 0; i < text.size();) {
      size_t j = text.find_first_of("\r\n", i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view raw = text.substr(i, j - i);
      // "\r\n" counts as one line end, a lone '\r' or '\n' as one; a joined line carries the
      // number of its last physical line.
      i = j + (text.substr(j, 2) == "\r\n" ? 2 : 1);
      ++no;
      std::string_view lead = raw;
      while (!lead.empty() && sd_space(lead.front())) lead.remove_prefix(1);
      // A comment line is dropped before joining, so inside a continuation it neither ends nor
      // adds to it.
      if (!lead.empty() && (lead.front() == '#' || lead.front() == ';')) continue;
      std::string cur = cont ? *cont + std::string(raw) : std::string(raw);
      bool escaped = false;
      // escaped is true only after an odd run of backslashes at the end: "a\" goes on to the next
      // line, "a\\" does not.
      for (char c : cur) escaped = escaped ? false : c == '\\';
      if (escaped) {
        cur.back() = ' ';
        cont = std::move(cur);
        continue;
      }
      cont.reset();
      out.emplace_back(std::move(cur), no);
    }
    // A file ending in a continuation still gives its text.
    if (cont) out.emplace_back(std::move(*cont), no);
    return out;
  }

  std::optional<std::string> assignment(LoadedUnit& u, std::string_view raw, size_t no) {
    std::string_view l = sd_strip(raw);
    if (l.empty() || l.front() == '#' || l.front() == ';') return std::nullopt;
    if (l.front() == '[') {
      // A header without ']' is fatal and leaves the load state "error"; any later failing line
      // sets "bad-setting" first.
      if (l.back() != ']') {
        state_ = "error";
        return "Invalid section header '" + std::string(l) + "'";
      }
      section_ = std::string(l.substr(1, l.size() - 2));
      return std::nullopt;
    }
    size_t eq = l.find('=');
    // Lines without '=' and lines before any section header are ignored.
    if (eq == std::string_view::npos || section_.empty()) return std::nullopt;
    std::string_view key = sd_strip(l.substr(0, eq)), value = sd_strip(l.substr(eq + 1));
    state_ = "bad-setting";
    // SuccessAction= is read from [Unit] only to know whether the unit may lack ExecStart=; "none"
    // or empty counts as absent.
    if (section_ == "Unit" && key == "SuccessAction") success_action_ = !value.empty() && value != "none";
    if (section_ != "Service") return std::nullopt;
    if (key == "ExecStart") return exec(u.exec_start, value, no);
    if (key == "ExecStop") {
      std::vector<UnitCommand> stop;
      // ExecStop= commands are parsed only to learn whether one remains; each line replaces the
      // last, and an empty value clears it.
      if (!value.empty()) {
        if (auto e = exec(stop, value, no)) return e;
      }
      has_stop_ = !stop.empty();
      return std::nullopt;
    }
    if (key == "WorkingDirectory") return working_directory(u, value, no);
    if (key == "Environment") {
      environment(u.environment, value);
      return std::nullopt;
    }
    if (key == "Type") {
      for (const char* t : {"simple", "exec", "forking", "oneshot", "dbus", "notify", "idle"})
        if (value == t) type_ = t;
      return std::nullopt;
    }
    if (key == "StandardOutput") {
      if (starts_with(value, "append:"))
        if (auto v = spec_.expand(sd_strip(value.substr(7)))) u.log = *v;
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> exec(std::vector<UnitCommand>& list, std::string_view value, size_t no) {
    // An empty ExecStart= drops every command set before it.
    if (value.empty()) {
      list.clear();
      return std::nullopt;
    }
    std::string_view p = value;
    bool semicolon;
    do {
      semicolon = false;
      std::string first;
      // A first word that cannot be split ends the line; what it gave so far stays.
      if (next_word(p, first, true) != Got::word) return std::nullopt;
      // A lone ";" word separates commands, e.g. "/bin/a x ; /bin/b" gives two.
      if (first == ";") {
        semicolon = true;
        continue;
      }
      bool ignore = false, own_argv0 = false, no_env = false, privileged = false, no_setuid = false, ambient = false;
      std::string_view f = first;
      // Each prefix character counts once: '-' ignores failure, '@' takes argv[0] from the next
      // word, ':' turns off $ expansion, '+' and '!' exclude each other, and "!!" becomes ambient,
      // e.g. "-!!/bin/x" is ignore plus ambient.
      for (; !f.empty(); f.remove_prefix(1)) {
        char c = f.front();
        if (c == '-' && !ignore) ignore = true;
        else if (c == '@' && !own_argv0) own_argv0 = true;
        else if (c == ':' && !no_env) no_env = true;
        else if (c == '+' && !(privileged || no_setuid || ambient)) privileged = true;
        else if (c == '!' && !(privileged || no_setuid || ambient)) no_setuid = true;
        else if (c == '!' && !(privileged || ambient)) no_setuid = false, ambient = true;
        else break;
      }
      // Without "-" a bad command makes the whole unit unusable; with it only the line is dropped.
      auto fail = [&](std::string why) -> std::optional<std::string> {
        if (ignore) return std::nullopt;
        return why;
      };
      // f is the first word without its prefixes; specifiers are resolved before the path checks.
      auto path = spec_.expand(f);
      if (!path) return fail("Failed to resolve unit specifiers in '" + std::string(f) + "'");
      if (path->empty()) return fail("Empty path in command line: '" + std::string(value) + "'");
      if (!safe_program(*path)) return fail("Executable name contains special characters: " + *path);
      if (path->back() == '/') return fail("Executable path specifies a directory: " + *path);
      if (path->front() != '/' && !valid_file_name(*path))
        return fail("Neither a valid executable name nor an absolute path: " + *path);
      UnitCommand cmd;
      cmd.line = no;
      cmd.expand_env = !no_env;
      // With '@' the next word becomes argv[0] while path stays the program to run.
      if (!own_argv0) cmd.argv.push_back(*path);
      cmd.path = simplified(*path);
      while (!p.empty()) {
        // ';' ends the command only as a word of its own; "a;" stays one argument.
        if (p.front() == ';' && (p.size() == 1 || sd_space(p[1]))) {
          p.remove_prefix(1);
          skip_space(p);
          semicolon = true;
          break;
        }
        // A standalone "\;" is a literal ";" argument.
        if (starts_with(p, "\\;") && (p.size() == 2 || sd_space(p[2]))) {
          p.remove_prefix(2);
          skip_space(p);
          cmd.argv.emplace_back(";");
          continue;
        }
        std::string word;
        Got g = next_word(p, word, true);
        if (g == Got::end) break;
        if (g == Got::error) return fail("Unbalanced quoting: " + std::string(value));
        auto resolved = spec_.expand(word);
        if (!resolved) return fail("Failed to resolve unit specifiers in " + word);
        cmd.argv.push_back(std::move(*resolved));
      }
      // With '@' and no further word argv stays empty, which is a failure.
      if (cmd.argv.empty()) return fail("Empty executable name or zeroeth argument: " + std::string(value));
      list.push_back(std::move(cmd));
    } while (semicolon);
    return std::nullopt;
  }

  std::optional<std::string> working_directory(LoadedUnit& u, std::string_view value, size_t no) {
    if (value.empty()) {
      u.working_directory.clear();
      u.working_directory_line = 0;
      return std::nullopt;
    }
    // A leading '-' lets every later failure drop this line silently, keeping the earlier
    // WorkingDirectory=.
    bool missing_ok = value.front() == '-';
    if (missing_ok) value.remove_prefix(1);
    std::string wd;
    if (value == "~") {
      // "~" is kept as written; service_def replaces it with the home folder.
      wd = "~";
    } else {
      auto k = spec_.expand(value);
      if (!k) {
        if (missing_ok) return std::nullopt;
        return "Failed to resolve unit specifiers in working directory path '" + std::string(value) + "'";
      }
      if (k->empty() || k->front() != '/') {
        if (missing_ok) return std::nullopt;
        return "WorkingDirectory= path is not absolute: " + *k;
      }
      if (has_dotdot(*k)) {
        if (missing_ok) return std::nullopt;
        return "WorkingDirectory= path is not normalized: " + *k;
      }
      wd = simplified(*k);
    }
    // The '!' prefix records that the folder may be missing.
    u.working_directory = (missing_ok ? "!" : "") + wd;
    u.working_directory_line = no;
    return std::nullopt;
  }

  void environment(std::vector<std::string>& env, std::string_view value) {
    if (value.empty()) {
      env.clear();
      return;
    }
    std::string_view p = value;
    std::string word;
    while (true) {
      // Escapes are strict here: an unknown one stops the line, unlike ExecStart=.
      Got g = next_word(p, word, false);
      if (g != Got::word) return;  // the end, or a syntax error that drops the rest
      auto resolved = spec_.expand(word);
      // A word that cannot be resolved or is not a valid NAME=value is skipped alone; the rest of
      // the line still counts.
      if (!resolved || !valid_env_assignment(*resolved)) continue;
      env_set(env, std::move(*resolved));
    }
  }

  Specifiers spec_;
  bool system_;
  std::string section_;
  std::string type_ = "simple";
  std::string state_ = "bad-setting";
  bool has_stop_ = false, success_action_ = false;
};

std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && starts_with(e, name)) v = e.substr(name.size() + 1);
  return v;
}

// ${NAME} anywhere in a word, "$$" for "$", as systemd does at start.
std::string replace_braced(std::string_view s, const std::vector<std::string>& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '$' as the last character stays.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
    } else if (s[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        // An unclosed "${" is copied through unchanged with the rest of the word.
        out += s.substr(i);
        break;
      }
      // An unset variable gives an empty string.
      out += env_get(env, s.substr(i + 2, close - i - 2)).value_or("");
      i = close;
    } else {
      // "$NAME" inside a longer word is left as written; only whole-word references are expanded,
      // by expanded_argv.
      out += s[i];
    }
  }
  return out;
}

// A variable's value split into words as systemd splits "$NAME": at blanks,
// quotes removed, a backslash taking the next character as it is.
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
      // A backslash takes the next character as it is; one at the very end is kept.
      if (c == '\\' && i < v.size()) w += v[i++];
      else if (quote ? c == quote : (c == '"' || c == '\'')) quote = quote ? 0 : c;
      else w += c;
    }
    out.push_back(std::move(w));
  }
}

// The arguments systemd starts the program with.
std::vector<std::string> expanded_argv(const UnitCommand& c, const std::vector<std::string>& env) {
  // A command marked ':' runs with its arguments as written.
  if (!c.expand_env) return c.argv;
  std::vector<std::string> out;
  for (const auto& a : c.argv) {
    // A word starting with '$' but not "${" or "$$" is a reference to one variable: its value is
    // split into words, so ARGS="-p 1" gives two arguments and an unset one gives none.
    if (a.size() >= 1 && a[0] == '$' && (a.size() == 1 || (a[1] != '{' && a[1] != '$'))) {
      if (auto v = env_get(env, std::string_view(a).substr(1)))
        for (auto& w : split_value(*v)) out.push_back(std::move(w));
      continue;
    }
    out.push_back(replace_braced(a, env));
  }
  return out;
}

// The words of a shell command string as sh splits them: quotes and
// backslashes by the shell's rules; expansions are left as written. None when
// a quote is left open.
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
        // Backslash-newline joins lines and leaves nothing; any other escaped character is taken
        // as it is.
        if (s[i + 1] != '\n') w += s[i + 1];
        ++i;
      }
    } else if (c == '\'') {
      // Inside single quotes everything is literal up to the next single quote, e.g. "a 'b c'"
      // gives a and b c.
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
std::optional<std::string> flag_value(const std::vector<std::string>& words, std::string_view name, bool& seen) {
  const std::string with_eq = std::string(name) + "=";
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == name) {
      seen = true;
      // A flag that is the last word has no value, but seen is still set.
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
    if (starts_with(words[i], with_eq)) {
      seen = true;
      return words[i].substr(with_eq.size());
    }
  }
  return std::nullopt;
}

}  // namespace

LoadedUnit read_unit_text(std::string_view text, const fs::path& path, Kind kind) {
  return FileReader(path, kind).read(text);
}

ServiceDef service_def(const LoadedUnit& unit, const fs::path& path, Kind kind) {
  const bool system = kind == Kind::SystemdSystem;
  const std::string home = Specifiers(kind, path).home();
  ServiceDef def;
  def.path = path;
  def.kind = kind;
  // Defaults stand whenever the unit gives nothing better; the log goes to kSystemLog for the
  // system manager, else to node.log in the data folder.
  def.port = kDefaultPort;
  def.data_dir = default_data_dir();
  def.log = system ? fs::path(kSystemLog) : def.data_dir / "node.log";
  // A unit that did not load gives only these defaults plus the reason it is unusable.
  if (unit.load_state != "loaded") {
    def.unusable = "load state \"" + unit.load_state + "\"" + (unit.load_error.empty() ? "" : ": " + unit.load_error);
    return def;
  }
  if (!unit.log.empty()) def.log = unit.log;

  // A user unit's programs get the user's login variables; Environment= comes on top.
  std::vector<std::string> env;
  if (!system) {
    Specifiers spec(kind, path);
    // Environment= entries replace these by name, so a unit setting HOME= overrides the home
    // folder.
    env = {"HOME=" + home};
    if (auto u = spec.expand("%u")) env.push_back("USER=" + *u), env.push_back("LOGNAME=" + *u);
  }
  for (const auto& e : unit.environment) env_set(env, e);

  std::string launcher;
  std::optional<std::string> data_arg;
  size_t data_line = 0;
  // Each ExecStart= is read in turn, so a later command's launcher, port and --data-dir replace
  // earlier ones.
  for (const auto& c : unit.exec_start) {
    std::vector<std::string> argv = expanded_argv(c, env);
    // argv[0] is dropped; a command with only argv[0] has no arguments.
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    launcher = c.path;
    bool port_seen = false, data_seen = false;
    auto port = flag_value(args, "--port", port_seen);
    auto data = flag_value(args, "--data-dir", data_seen);
    // E.g. /bin/sh -c "corvane --port 9000" has no flag among its arguments, but the command
    // string splits into words that do.
    if (!port_seen && !data_seen) {
      // Only a shell's command string is left: its words as that shell splits them.
      std::vector<std::string> inner;
      for (const auto& a : args)
        if (auto words = shell_words(a)) inner.insert(inner.end(), words->begin(), words->end());
      port = flag_value(inner, "--port", port_seen);
      data = flag_value(inner, "--data-dir", data_seen);
    }
    if (port)
      if (auto p = parse_u16(*port)) def.port = *p;
    if (data) data_arg = *data, data_line = c.line;
  }

  // The folder systemd starts the program in.
  std::string wd = unit.working_directory;
  // The missing-ok '!' does not change where the program starts.
  if (!wd.empty() && wd.front() == '!') wd.erase(0, 1);
  if (wd == "~") wd = home;
  // A user manager runs a unit without WorkingDirectory= in the home folder; that default names no data folder.
  const bool wd_given = !wd.empty() && !(unit.working_directory == "!" + home && !system);
  const std::string start_dir = !wd.empty() ? wd : system ? "/" : home;

  if (data_arg && !(wd_given && unit.working_directory_line > data_line)) {
    fs::path d(*data_arg);
    def.data_dir = d.is_absolute() ? d : fs::path(start_dir) / d;
  } else if (wd_given) {
    def.data_dir = wd;
  }
  // The unit counts as managed when its last ExecStart= program is the same file as launcher_path
  // for the chosen data folder.
  def.managed = !launcher.empty() && same_path(launcher, launcher_path(def.data_dir));
  return def;
}

}  // namespace cv::service
