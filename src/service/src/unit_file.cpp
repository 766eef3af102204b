// The unit file read as systemd 252 loads it; used only when no manager answers.
#include "cv/service/unit_read.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "cv/core/fs.hpp"
#include "cv/core/utf8.hpp"
#include "env.hpp"
#include "files.hpp"
#include "text_util.hpp"
#include "unit_syntax.hpp"

namespace cv::service {

using namespace detail;

namespace {

// A missing or unreadable file gives "", because the failed getline leaves s empty.
std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return std::string(sd_strip(s));
}

// Only the first os-release file that opens is searched: if the key is missing there the result is
// "", and the second file is not tried. A matching pair of quotes is stripped, so VERSION_ID="12"
// gives 12.
std::string os_release(std::string_view key) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!starts_with(line, std::string(key) + "=")) continue;
      std::string_view v = sd_strip(std::string_view(line).substr(key.size() + 1));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    return "";
  }
  return "";
}

std::string host_name() {
  char buf[256] = {};
  // The buffer is zero-filled and one byte is kept back, so the name is always terminated even
  // when gethostname truncates it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The name comes from the build target; only an unknown target asks uname at run time.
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
  Specifiers(Kind kind, const fs::path& path) : system_(kind == Kind::SystemdSystem), path_(path) {}

  // None for an unknown specifier (or one that cannot be resolved here).
  std::optional<std::string> expand(std::string_view s) const {
    // For example, "%h/x" gives the home folder followed by "/x", and "50%" keeps its final "%".
    // "%z" makes the whole string unresolvable, so the caller drops or rejects it.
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
      auto v = value(s[++i]);
      if (!v) return std::nullopt;
      out += *v;
    }
    return out;
  }

  // The system manager's home is fixed; the user manager's comes from account_home.
  std::string home() const { return system_ ? "/root" : cv::service::account_home().string(); }

 private:
  static Account passwd() { return account(); }
  std::string config() const { return system_ ? "/etc" : absolute_env_or("XDG_CONFIG_HOME", home() + "/.config"); }
  // For the user manager a runtime folder that is missing, empty or relative makes %t and %d
  // unresolvable rather than wrong.
  std::optional<std::string> runtime() const {
    if (system_) return "/run";
    auto v = env_var("XDG_RUNTIME_DIR");
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return v;
  }
  // The first of TMPDIR, TEMP and TMP that is absolute wins; otherwise the given fallback is used.
  std::string tmp(const char* fallback) const {
    for (const char* n : {"TMPDIR", "TEMP", "TMP"})
      if (auto v = env_var(n); v && !v->empty() && v->front() == '/') return *v;
    return fallback;
  }

  std::optional<std::string> value(char c) const {
    switch (c) {
      case '%': return "%";
      case 'n': return "corvane.service";
      case 'N': case 'p': case 'P': case 'j': case 'J': return "corvane";
      // Instance specifiers are empty because the unit is never an instance.
      case 'i': case 'I': return "";
      case 'f': return "/corvane";
      case 'y': return path_.string();
      case 'Y': return path_.parent_path().string();
      case 'h': return home();
      // Each user specifier calls passwd() again; no account is kept between calls.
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
      // For the user manager %S gives the same folder as %E.
      case 'S': return system_ ? "/var/lib" : config();
      case 'E': return config();
      case 'C': return system_ ? "/var/cache" : absolute_env_or("XDG_CACHE_HOME", home() + "/.cache");
      case 'L': return system_ ? "/var/log" : config() + "/log";
      case 'T': return tmp("/tmp");
      case 'V': return tmp("/var/tmp");
      case 'H': return host_name();
      case 'l': {
        std::string h = host_name();
        // The host name up to its first dot; a name without a dot is kept whole, since substr
        // reads to the end when find gives npos.
        return h.substr(0, h.find('.'));
      }
      // A non-empty PRETTY_HOSTNAME from machine-info wins; otherwise the short host name is used,
      // as for %l.
      case 'q': {
        std::ifstream in("/etc/machine-info");
        std::string line;
        while (std::getline(in, line)) {
          if (!starts_with(line, "PRETTY_HOSTNAME=")) continue;
          std::string_view v = sd_strip(std::string_view(line).substr(16));
          if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
          if (!v.empty()) return std::string(v);
        }
        std::string h = host_name();
        return h.substr(0, h.find('.'));
      }
      case 'm': return first_line_of("/etc/machine-id");
      case 'b': {
        // The boot id with its dashes removed.
        std::string b = first_line_of("/proc/sys/kernel/random/boot_id");
        std::string out;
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
  // For example "a/./b" gives "a/b", "" gives "." and "///" gives "/"; a leading slash is kept
  // only for absolute paths.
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
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

// Only a whole component counts, so "a/../b" has one and "a..b" does not.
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
    // Rejects bytes 1 to 31, DEL, both quote characters and the backslash.
    if ((u > 0 && u < ' ') || c == '"' || c == '\'' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

bool valid_file_name(std::string_view s) {
  return !s.empty() && s.size() <= 255 && s.find('/') == std::string_view::npos && s != "." && s != "..";
}

// feed is called once per file in load order, then finish once; u_ gathers the settings across
// files, and failed_ stays set once any file fails.
class FileReader {
 public:
  FileReader(const fs::path& path, Kind kind) : spec_(kind, path), system_(kind == Kind::SystemdSystem) {}

  // One file of the unit: the unit file, then each drop-in in turn. False
  // once systemd would load nothing of the unit.
  bool feed(std::string_view text) {
    // The section is reset for each file, so a drop-in's lines before its first header are
    // ignored.
    section_.clear();
    for (const auto& line : logical_lines(text)) {
      if (line.size() > kLongLineMax) return fail("error", "Line too long");
      // A byte that is not UTF-8 outside a comment makes systemd load nothing of the unit.
      if (!cv::valid_utf8(line)) return fail("error", "Line is not UTF-8 clean");
      // assignment sets state_ before it returns a fatal message: "error" for a bad header,
      // "bad-setting" for a bad setting.
      std::optional<std::string> fatal = assignment(u_, line);
      if (!fatal) continue;
      // The first fatal setting ends the reading: systemd loads nothing of the unit.
      return fail(state_, *fatal);
    }
    return true;
  }

  // Everything read so far is thrown away; only the state and the message remain.
  bool fail(std::string state, std::string why) {
    LoadedUnit bad;
    bad.load_state = std::move(state);
    bad.load_error = std::move(why);
    u_ = std::move(bad);
    failed_ = true;
    return false;
  }

  // These checks run only after every file has been read, because a later drop-in may add or clear
  // ExecStart=. For example, two ExecStart= lines with the default Type=simple give bad-setting.
  LoadedUnit finish() {
    if (failed_) return u_;
    std::optional<std::string> refusal;
    if (u_.exec_start.empty() && !has_stop_ && !success_action_)
      refusal = "Service has no ExecStart=, ExecStop=, or SuccessAction=. Refusing.";
    else if (u_.exec_start.size() > 1 && type_ != "oneshot")
      refusal = "Service has more than one ExecStart= setting, which is only allowed for Type=oneshot services. Refusing.";
    if (refusal) {
      fail("bad-setting", *refusal);
      return u_;
    }
    // The "!" prefix marks a folder that may be missing, as working_directory writes it for "-".
    if (u_.working_directory.empty() && !system_) u_.working_directory = "!" + spec_.home();
    // The map's name order sets the order of own_view, and only settings whose last value left
    // them on are listed.
    for (const auto& [name, on] : own_view_)
      if (on) u_.own_view.push_back(name);
    // No manager answers: of its environment only the runtime folder is known (ours).
    if (!system_)
      if (auto run = env_var("XDG_RUNTIME_DIR"); run && !run->empty() && run->front() == '/')
        u_.manager_environment.push_back("XDG_RUNTIME_DIR=" + *run);
    return u_;
  }

 private:
  // Lines as systemd joins them: "\n", "\r\n", "\r" and NUL end a line; comment
  // lines are dropped, also inside a continuation; a line ending in an
  // unescaped backslash goes on with the next, the backslash read as a blank.
  static std::vector<std::string> logical_lines(std::string_view text) {
    // A leading UTF-8 byte order mark is skipped.
    if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string> out;
    std::optional<std::string> cont;
    for (size_t i = 0; i < text.size();) {
      size_t j = text.find_first_of(std::string_view("\r\n\0", 3), i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view raw = text.substr(i, j - i);
      // "\r\n" ends a line as one terminator; a lone "\r", "\n" or NUL is one as well.
      i = j + (text.substr(j, 2) == "\r\n" ? 2 : 1);
      std::string_view lead = raw;
      while (!lead.empty() && sd_space(lead.front())) lead.remove_prefix(1);
      // A comment line is dropped even in the middle of a continuation, without ending it.
      if (!lead.empty() && (lead.front() == '#' || lead.front() == ';')) continue;
      std::string cur = cont ? *cont + std::string(raw) : std::string(raw);
      bool escaped = false;
      // The parity of trailing backslashes decides: "a\" continues, while "a\\" ends in an escaped
      // backslash and does not. "a \" followed by " b" becomes "a   b".
      for (char c : cur) escaped = escaped ? false : c == '\\';
      if (escaped) {
        cur.back() = ' ';
        cont = std::move(cur);
        continue;
      }
      cont.reset();
      out.push_back(std::move(cur));
    }
    // A continuation still open at the end of the text becomes a last line.
    if (cont) out.push_back(std::move(*cont));
    return out;
  }

  std::optional<std::string> assignment(LoadedUnit& u, std::string_view raw) {
    std::string_view l = sd_strip(raw);
    if (l.empty() || l.front() == '#' || l.front() == ';') return std::nullopt;
    if (l.front() == '[') {
      if (l.back() != ']') {
        state_ = "error";
        return "Invalid section header '" + std::string(l) + "'";
      }
      section_ = std::string(l.substr(1, l.size() - 2));
      return std::nullopt;
    }
    size_t eq = l.find('=');
    // A line without "=" or before any section header is ignored without error.
    if (eq == std::string_view::npos || section_.empty()) return std::nullopt;
    std::string_view key = sd_strip(l.substr(0, eq)), value = sd_strip(l.substr(eq + 1));
    // Any later fatal message for this key is reported as bad-setting.
    state_ = "bad-setting";
    // SuccessAction= counts only when set to something other than "" and "none"; this feeds
    // finish's check for a unit without commands.
    if (section_ == "Unit" && key == "SuccessAction") success_action_ = !value.empty() && value != "none";
    if (section_ != "Service") return std::nullopt;
    // Each ExecStart= line appends its commands; an empty value clears the list.
    if (key == "ExecStart") return exec(u.exec_start, value);
    // ExecStop= is parsed only to learn whether one is set; each line overrides has_stop_, and an
    // empty value turns it off.
    if (key == "ExecStop") {
      std::vector<UnitCommand> stop;
      if (!value.empty()) {
        if (auto e = exec(stop, value)) return e;
      }
      has_stop_ = !stop.empty();
      return std::nullopt;
    }
    if (key == "WorkingDirectory") return working_directory(u, value);
    if (key == "Environment") {
      environment(u.environment, value);
      return std::nullopt;
    }
    if (key == "EnvironmentFile") {
      if (value.empty()) {
        u.environment_files.clear();
        return std::nullopt;
      }
      // A "-" prefix lets the file be missing; a path that is unresolvable, empty or relative is
      // dropped without error.
      bool missing_ok = value.front() == '-';
      if (missing_ok) value.remove_prefix(1);
      if (auto f = spec_.expand(value); f && !f->empty() && f->front() == '/') u.environment_files.emplace_back(*f, missing_ok);
      return std::nullopt;
    }
    if (key == "UnsetEnvironment" || key == "PassEnvironment") {
      auto& list = key == "UnsetEnvironment" ? u.unset_environment : u.pass_environment;
      names(list, value, key == "UnsetEnvironment");
      return std::nullopt;
    }
    static constexpr std::string_view kDirectories[] = {"RuntimeDirectory", "StateDirectory", "CacheDirectory",
                                                        "LogsDirectory", "ConfigurationDirectory"};
    for (size_t t = 0; t < 5; ++t) {
      if (key != kDirectories[t]) continue;
      // An empty value clears the list. Each word must expand to a relative path without "..", and
      // it is simplified, so "%n/./a" gives "corvane.service/a".
      if (value.empty()) u.directories[t].clear();
      std::string_view p = value;
      std::string word;
      while (next_word(p, word, false) == Got::word)
        if (auto d = spec_.expand(word); d && !d->empty() && d->front() != '/' && !has_dotdot(*d))
          u.directories[t].push_back(simplified(*d));
      return std::nullopt;
    }
    if (std::find(kOwnViewSettings.begin(), kOwnViewSettings.end(), key) != kOwnViewSettings.end()) {
      own_view(key, value);
      return std::nullopt;
    }
    // An unknown Type= value leaves the previous type in place.
    if (key == "Type") {
      for (const char* t : {"simple", "exec", "forking", "oneshot", "dbus", "notify", "idle"})
        if (value == t) type_ = t;
      return std::nullopt;
    }
    if (key == "StandardOutput") {
      // Only an "append:" target is recorded, as its expanded path; any other kind leaves u.log
      // unchanged.
      if (starts_with(value, "append:"))
        if (auto v = spec_.expand(sd_strip(value.substr(7)))) u.log = *v;
      return std::nullopt;
    }
    return std::nullopt;
  }

  // One value may hold several commands separated by ";"; each command is parsed and appended in
  // turn.
  std::optional<std::string> exec(std::vector<UnitCommand>& list, std::string_view value) {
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
      // A lone ";" as the first word is skipped, and the next command is read.
      if (first == ";") {
        semicolon = true;
        continue;
      }
      bool ignore = false, own_argv0 = false, no_env = false, privileged = false, no_setuid = false, ambient = false;
      std::string_view f = first;
      // Each prefix counts at most once, and "+" excludes "!". A second "!" turns no-setuid into
      // ambient, so "-!!/bin/x" gives ignore and ambient with the program "/bin/x".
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
      auto path = spec_.expand(f);
      if (!path) return fail("Failed to resolve unit specifiers in '" + std::string(f) + "'");
      if (path->empty()) return fail("Empty path in command line: '" + std::string(value) + "'");
      if (!safe_program(*path)) return fail("Executable name contains special characters: " + *path);
      if (path->back() == '/') return fail("Executable path specifies a directory: " + *path);
      if (path->front() != '/' && !valid_file_name(*path))
        return fail("Neither a valid executable name nor an absolute path: " + *path);
      UnitCommand cmd;
      cmd.expand_env = !no_env;
      cmd.other_credentials = privileged || no_setuid || ambient;
      // With "@" the next word becomes argv[0]; otherwise the program as written is argv[0], while
      // path keeps the simplified form.
      if (!own_argv0) cmd.argv.push_back(*path);
      cmd.path = simplified(*path);
      while (!p.empty()) {
        // A ";" followed by a blank or the end starts the next command, while "\;" in that
        // position adds a literal ";" argument.
        if (p.front() == ';' && (p.size() == 1 || sd_space(p[1]))) {
          p.remove_prefix(1);
          skip_space(p);
          semicolon = true;
          break;
        }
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
      // With "@" and no word after the program, argv stays empty and the command is rejected.
      if (cmd.argv.empty()) return fail("Empty executable name or zeroeth argument: " + std::string(value));
      list.push_back(std::move(cmd));
    } while (semicolon);
    return std::nullopt;
  }

  // A list setting (BindPaths=, ...) holds from its first value until an empty
  // one; a single one (ProtectHome=, ...) is in force unless off or empty.
  void own_view(std::string_view key, std::string_view value) {
    static constexpr std::string_view kSingle[] = {"RootDirectory", "RootImage", "PrivateTmp", "ProtectHome",
                                                   "DynamicUser"};
    static constexpr std::string_view kOff[] = {"", "no", "false", "off", "0", "n", "f"};
    const bool single = std::find(std::begin(kSingle), std::end(kSingle), key) != std::end(kSingle);
    // The map keeps only the last value for each key, so a later drop-in can turn a setting off
    // again.
    bool& on = own_view_[std::string(key)];
    on = single ? std::find(std::begin(kOff), std::end(kOff), value) == std::end(kOff) : !value.empty();
  }

  // An empty value clears the setting. "~" is kept as it is, and "-" becomes the "!" prefix. With
  // "-", a path that cannot be used drops only this line and keeps the earlier value.
  std::optional<std::string> working_directory(LoadedUnit& u, std::string_view value) {
    if (value.empty()) {
      u.working_directory.clear();
      return std::nullopt;
    }
    bool missing_ok = value.front() == '-';
    if (missing_ok) value.remove_prefix(1);
    std::string wd;
    if (value == "~") {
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
    u.working_directory = (missing_ok ? "!" : "") + wd;
    return std::nullopt;
  }

  // UnsetEnvironment= ("NAME" or "NAME=value") and PassEnvironment= ("NAME") words.
  void names(std::vector<std::string>& list, std::string_view value, bool assignments) {
    if (value.empty()) {
      list.clear();
      return;
    }
    std::string_view p = value;
    std::string word;
    while (next_word(p, word, false) == Got::word) {
      auto resolved = spec_.expand(word);
      if (!resolved) continue;
      if (valid_env_name(*resolved) || (assignments && valid_env_assignment(*resolved))) list.push_back(*resolved);
    }
  }

  void environment(std::vector<std::string>& env, std::string_view value) {
    if (value.empty()) {
      env.clear();
      return;
    }
    std::string_view p = value;
    std::string word;
    while (true) {
      Got g = next_word(p, word, false);
      if (g != Got::word) return;  // the end, or a syntax error that drops the rest
      auto resolved = spec_.expand(word);
      // Invalid or unresolvable words are skipped one by one; each valid assignment is handed to
      // env_set.
      if (!resolved || !valid_env_assignment(*resolved)) continue;
      env_set(env, std::move(*resolved));
    }
  }

  // Lines longer than 1 MiB make the unit fail before the UTF-8 check.
  static constexpr size_t kLongLineMax = 1024 * 1024;
  LoadedUnit u_;
  bool failed_ = false;
  Specifiers spec_;
  bool system_;
  std::string section_;
  std::string type_ = "simple";
  // The load state reported for a fatal setting, set again by assignment for each line.
  std::string state_ = "bad-setting";
  bool has_stop_ = false, success_action_ = false;
  std::map<std::string, bool> own_view_;
};

// The folders systemd 252 looks in for a unit and its drop-ins, most
// important first (generators left out: they write nothing of ours).
std::vector<fs::path> search_path(const fs::path& unit_path, Kind kind) {
  std::vector<fs::path> dirs;
  if (kind == Kind::SystemdSystem) {
    for (const char* d : {"/etc/systemd/system.control", "/run/systemd/system.control", "/run/systemd/transient",
                          "/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                          "/usr/lib/systemd/system", "/lib/systemd/system"})
      dirs.emplace_back(d);
  } else {
    const fs::path config = absolute_env_or("XDG_CONFIG_HOME", account_home().string() + "/.config");
    const std::string run = absolute_env_or("XDG_RUNTIME_DIR", "");
    const fs::path data = absolute_env_or("XDG_DATA_HOME", account_home().string() + "/.local/share");
    dirs.push_back(config / "systemd/user.control");
    if (!run.empty()) dirs.push_back(fs::path(run) / "systemd/user.control"), dirs.push_back(fs::path(run) / "systemd/transient");
    dirs.push_back(config / "systemd/user");
    dirs.emplace_back("/etc/systemd/user");
    if (!run.empty()) dirs.push_back(fs::path(run) / "systemd/user");
    dirs.emplace_back("/run/systemd/user");
    dirs.push_back(data / "systemd/user");
    for (const char* d : {"/usr/local/share/systemd/user", "/usr/share/systemd/user", "/usr/local/lib/systemd/user",
                          "/usr/lib/systemd/user"})
      dirs.emplace_back(d);
  }
  // The unit's own folder leads the list unless it is already one of the standard folders.
  const fs::path own = unit_path.parent_path();
  if (std::none_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return same_path(d, own); }))
    dirs.insert(dirs.begin(), own);
  return dirs;
}

}  // namespace

// Reads only the given text, with no drop-ins.
LoadedUnit read_unit_text(std::string_view text, const fs::path& path, Kind kind) {
  FileReader r(path, kind);
  r.feed(text);
  return r.finish();
}

std::vector<fs::path> drop_in_paths(const fs::path& path, Kind kind) {
  // By file name: a name in a more important folder hides the same name elsewhere; all in name order.
  std::map<std::string, fs::path> by_name;
  // Each folder is searched in "<unit name>.d" and then in "service.d"; a missing folder only sets
  // ec, so it is skipped.
  const std::string unit_dir = path.filename().string() + ".d";
  for (const auto& dir : search_path(path, kind)) {
    for (const std::string& sub : {unit_dir, std::string("service.d")}) {
      std::error_code ec;
      for (fs::directory_iterator it(dir / sub, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names ending in ".conf" and longer than that suffix count; the first folder in
        // search order that has a name keeps it.
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".conf") != 0 || by_name.count(name)) continue;
        by_name.emplace(name, it->path());
      }
    }
  }
  std::vector<fs::path> out;
  for (auto& [name, p] : by_name) {
    std::error_code ec;
    // A drop-in linked to /dev/null masks that name.
    if (fs::is_symlink(p, ec) && fs::read_symlink(p, ec) == "/dev/null") continue;
    out.push_back(p);
  }
  return out;
}

// Order: the template-link check, then the unit file, then each drop-in in name order; the first
// failure ends the reading.
LoadedUnit read_unit_file(const fs::path& path, Kind kind) {
  LoadedUnit bad;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // A unit name that links to a template names no unit systemd can load.
    const std::string target = fs::read_symlink(path, ec).filename().string();
    // For example, "corvane.service" linked to "x@.service" is refused with bad-setting.
    if (target.find("@.") != std::string::npos && path.filename().string().find('@') == std::string::npos) {
      bad.load_state = "bad-setting";
      bad.load_error = "Unit " + path.filename().string() + " is linked to the template " + target;
      return bad;
    }
  }
  auto text = cv::read_file(path);
  if (!text) {
    // An unreadable unit file reports not-found with no error message.
    bad.load_state = "not-found";
    return bad;
  }
  FileReader r(path, kind);
  if (!r.feed(*text)) return r.finish();
  for (const auto& d : drop_in_paths(path, kind)) {
    auto more = cv::read_file(d);
    // An unreadable drop-in is skipped; a failing one stops the rest, and finish then returns the
    // failure.
    if (more && !r.feed(*more)) break;
  }
  return r.finish();
}

}  // namespace cv::service
