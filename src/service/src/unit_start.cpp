// What systemd starts from a loaded unit: the environment it builds at start,
// the "$" expansions, the working folder, and the data folder that follows.
#include "cv/service/unit_read.hpp"

#include <glob.h>

#include <algorithm>

#include "cv/core/fs.hpp"
#include "cv/core/utf8.hpp"
#include "env.hpp"
#include "files.hpp"
#include "plain_start.hpp"
#include "text_util.hpp"
#include "unit_syntax.hpp"

namespace cv::service {

using namespace detail;

namespace {

bool env_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ${NAME} anywhere in a word, "$$" for "$", as systemd 252 does at start. A
// "${" whose name holds another character (as in "${D:-x}") stays as written;
// `odd` tells that such a form was met.
std::string replace_braced(std::string_view s, const std::vector<std::string>& env, bool& odd) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
    } else if (s[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (s[i + 1] == '{') {
      size_t j = i + 2;
      while (j < s.size() && env_name_char(s[j])) ++j;
      if (j >= s.size() || s[j] != '}') {
        odd = true;
        out += s.substr(i, 2);
        ++i;
        continue;
      }
      out += env_get(env, s.substr(i + 2, j - i - 2)).value_or("");
      i = j;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The arguments systemd starts the program with.
std::vector<std::string> expanded_argv(const UnitCommand& c, const std::vector<std::string>& env, bool& odd) {
  if (!c.expand_env) return c.argv;
  std::vector<std::string> out;
  for (const auto& a : c.argv) {
    if (a.size() >= 1 && a[0] == '$' && (a.size() == 1 || (a[1] != '{' && a[1] != '$'))) {
      if (auto v = env_get(env, std::string_view(a).substr(1)))
        for (auto& w : split_value(*v)) out.push_back(std::move(w));
      continue;
    }
    out.push_back(replace_braced(a, env, odd));
  }
  return out;
}

// The value given to `--name` as "--name value" or "--name=value"; only the
// first mention counts. `seen` tells whether the name is there at all.
std::optional<std::string> flag_value(const std::vector<std::string>& words, std::string_view name, bool& seen) {
  const std::string with_eq = std::string(name) + "=";
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == name) {
      seen = true;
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

// Whether a shell command string changes folder before it runs anything.
bool changes_folder(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "cd" || w == "pushd" || w == "popd";
  });
}

// The prefix systemd 252 puts before RuntimeDirectory= and its kin.
std::string directory_prefix(int type, bool system) {
  if (system) {
    static const char* const kSystem[] = {"/run", "/var/lib", "/var/cache", "/var/log", "/etc"};
    return kSystem[type];
  }
  const std::string config = absolute_env_or("XDG_CONFIG_HOME", account_home().string() + "/.config");
  switch (type) {
    case 0: return absolute_env_or("XDG_RUNTIME_DIR", "");
    case 2: return absolute_env_or("XDG_CACHE_HOME", account_home().string() + "/.cache");
    case 3: return config + "/log";
    default: return config;
  }
}

}  // namespace

std::vector<fs::path> environment_file_paths(const fs::path& pattern) {
  std::vector<fs::path> out;
  glob_t found{};
  // As systemd: the pattern's matches in name order; none when nothing matches.
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);
  return out;
}

std::vector<std::string> parse_environment_file(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  auto at_line_end = [&](size_t k) { return k >= n || text[k] == '\n' || text[k] == '\r'; };
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= n) break;
    if (text[i] == '#' || text[i] == ';') {
      while (!at_line_end(i)) ++i;
      continue;
    }
    size_t key_start = i;
    while (!at_line_end(i) && text[i] != '=') ++i;
    std::string key(sd_strip(text.substr(key_start, i - key_start)));
    if (at_line_end(i)) continue;  // no "=": no assignment
    ++i;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    size_t keep = 0;  // length without trailing blanks of an unquoted run
    while (!at_line_end(i)) {
      char c = text[i++];
      if (c == '\'') {
        while (i < n && text[i] != '\'') value += text[i++];
        if (i < n) ++i;
        keep = value.size();
      } else if (c == '"') {
        while (i < n && text[i] != '"') {
          char d = text[i++];
          if (d == '\\' && i < n) {
            char e = text[i++];
            if (e == '"' || e == '\\' || e == '`' || e == '$') value += e;
            else if (e != '\n') value += '\\', value += e;
          } else {
            value += d;
          }
        }
        if (i < n) ++i;
        keep = value.size();
      } else if (c == '\\') {
        if (i < n && text[i] != '\n') value += text[i];
        if (i < n) ++i;
        keep = value.size();
      } else {
        value += c;
        if (c != ' ' && c != '\t') keep = value.size();
      }
    }
    value.resize(keep);
    std::string a = key + "=" + value;
    if (valid_env_assignment(a)) out.push_back(std::move(a));
  }
  return out;
}

StartEnvironment start_environment(const LoadedUnit& unit, Kind kind) {
  const bool system = kind == Kind::SystemdSystem;
  StartEnvironment out;
  std::vector<std::string>& env = out.env;
  for (const auto& e : unit.manager_environment) env_set(env, e);
  // A user unit's programs get the user's login variables.
  if (!system) {
    env_set(env, "HOME=" + account_home().string());
    const Account a = account();
    env_set(env, "LOGNAME=" + a.name);
    env_set(env, "USER=" + a.name);
  }
  static const char* const kDirectoryVars[] = {"RUNTIME_DIRECTORY", "STATE_DIRECTORY", "CACHE_DIRECTORY",
                                               "LOGS_DIRECTORY", "CONFIGURATION_DIRECTORY"};
  for (int t = 0; t < 5; ++t) {
    if (unit.directories[t].empty()) continue;
    std::string joined;
    for (const auto& d : unit.directories[t]) joined += (joined.empty() ? "" : ":") + directory_prefix(t, system) + "/" + d;
    env_set(env, std::string(kDirectoryVars[t]) + "=" + joined);
  }
  // PassEnvironment= takes the manager's own variables, which only the manager knows.
  for (const auto& name : unit.pass_environment) out.unknown.push_back(name);
  auto known_now = [&out](const std::string& assignment) {
    const std::string name = assignment.substr(0, assignment.find('='));
    out.unknown.erase(std::remove(out.unknown.begin(), out.unknown.end(), name), out.unknown.end());
    if (std::find(out.from_unit.begin(), out.from_unit.end(), name) == out.from_unit.end()) out.from_unit.push_back(name);
  };
  for (const auto& e : unit.environment) env_set(env, e), known_now(e);
  for (const auto& [file, missing_ok] : unit.environment_files) {
    (void)missing_ok;  // a file that cannot be read adds nothing here; systemd would not start the unit
    for (const auto& one : environment_file_paths(file)) {
      auto text = cv::read_file(one);
      if (!text) continue;
      for (auto& e : parse_environment_file(*text)) known_now(e), env_set(env, std::move(e));
    }
  }
  for (const auto& u : unit.unset_environment) {
    const bool exact = u.find('=') != std::string::npos;
    const std::string name = exact ? u.substr(0, u.find('=')) : u;
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) {
                               return exact ? e == u : starts_with(e, name + "=");
                             }),
              env.end());
    out.unknown.erase(std::remove(out.unknown.begin(), out.unknown.end(), name), out.unknown.end());
    out.from_unit.erase(std::remove(out.from_unit.begin(), out.from_unit.end(), name), out.from_unit.end());
  }
  return out;
}

std::string start_folder(const LoadedUnit& unit, Kind kind) {
  const bool system = kind == Kind::SystemdSystem;
  const std::string home = system ? std::string("/root") : cv::service::account_home().string();
  std::string wd = unit.working_directory;
  if (!wd.empty() && wd.front() == '!') wd.erase(0, 1);
  if (wd == "~") wd = home;
  return !wd.empty() ? wd : system ? "/" : home;
}

ServiceDef service_def(const LoadedUnit& unit, const fs::path& path, Kind kind) {
  const bool system = kind == Kind::SystemdSystem;
  const std::string home = system ? std::string("/root") : cv::service::account_home().string();
  ServiceDef def;
  def.path = path;
  def.kind = kind;
  def.port = kDefaultPort;
  def.data_dir = default_data_dir();
  def.log = system ? fs::path(kSystemLog) : def.data_dir / "node.log";
  if (unit.load_state != "loaded") {
    def.unusable = "load state \"" + unit.load_state + "\"" + (unit.load_error.empty() ? "" : ": " + unit.load_error);
    return def;
  }
  if (!unit.log.empty()) def.log = unit.log;

  const StartEnvironment start = start_environment(unit, kind);
  std::optional<std::string> unknown;
  std::string launcher;
  std::optional<std::string> data_arg;
  bool shell_cd = false;
  std::vector<std::string> argv;
  for (const auto& c : unit.exec_start) {
    bool odd = false;
    argv = expanded_argv(c, start.env, odd);
    if (odd) unknown = "ExecStart= holds a \"${…}\" form that systemd passes on unexpanded";
    if (c.expand_env)
      for (const auto& a : c.argv)
        for (const auto& name : referenced_names(a))
          if (std::find(start.unknown.begin(), start.unknown.end(), name) != start.unknown.end())
            unknown = "ExecStart= uses " + name + ", which PassEnvironment= takes from the manager";
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    launcher = c.path;
    bool port_seen = false, data_seen = false;
    auto port = flag_value(args, "--port", port_seen);
    auto data = flag_value(args, "--data-dir", data_seen);
    // A shell's command string ("-c" and the like) that names its own --data-dir while the shell's
    // arguments carry flags too: which folder the server gets is the script's business.
    if (port_seen || data_seen)
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i].size() > 1 && args[i][0] == '-' && args[i][1] != '-' && args[i].find('c') != std::string::npos)
          if (auto words = shell_words(args[i + 1])) {
            bool inner_seen = false;
            flag_value(*words, "--data-dir", inner_seen);
            if (inner_seen) unknown = "a shell command string names its own --data-dir beside the shell's arguments";
          }
    if (!port_seen && !data_seen) {
      // Only a shell's command string is left: its words as that shell splits them.
      std::vector<std::string> inner;
      for (const auto& a : args)
        if (auto words = shell_words(a)) inner.insert(inner.end(), words->begin(), words->end());
      port = flag_value(inner, "--port", port_seen);
      data = flag_value(inner, "--data-dir", data_seen);
      shell_cd = shell_cd || changes_folder(inner);
      if (data && data->find_first_of("$`") != std::string::npos)
        unknown = "a shell between systemd and the server expands the data folder " + *data;
    }
    if (port)
      if (auto p = parse_u16(*port)) def.port = *p;
    if (data) data_arg = *data;
  }

  std::string wd = unit.working_directory;
  if (!wd.empty() && wd.front() == '!') wd.erase(0, 1);
  if (wd == "~") wd = home;
  // A user manager runs a unit without WorkingDirectory= in the home folder; that default names no data folder.
  const bool wd_given = !wd.empty() && !(unit.working_directory == "!" + home && !system);
  const std::string start_dir = start_folder(unit, kind);

  // --data-dir names the folder the server uses, wherever WorkingDirectory= stands.
  if (data_arg) {
    fs::path d(*data_arg);
    def.data_dir = d.is_absolute() ? d : fs::path(start_dir) / d;
    if (shell_cd && !d.is_absolute()) unknown = "a shell between systemd and the server changes folder first";
  } else if (wd_given) {
    def.data_dir = wd;
    if (shell_cd) unknown = "a shell between systemd and the server changes folder first";
  }
  def.data_dir_unknown = unknown;
  def.start_not_plain = why_start_not_plain(unit, start, argv, wd_given && !wd.empty() && wd.front() == '/');
  def.managed = !launcher.empty() && same_path(launcher, launcher_path(def.data_dir));
  return def;
}

ServiceDef running_service_def(ServiceDef loaded, const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  bool seen = false;
  if (auto port = flag_value(args, "--port", seen))
    if (auto p = parse_u16(*port)) loaded.port = *p;
  seen = false;
  if (auto data = flag_value(args, "--data-dir", seen)) {
    fs::path d(*data);
    loaded.data_dir = d.is_absolute() || cwd.empty() ? d : fs::path(cwd) / d;
    // The program's own arguments: nothing is left to guess.
    loaded.data_dir_unknown.reset();
    if (!d.is_absolute() && cwd.empty()) loaded.data_dir_unknown = "the server's working folder cannot be read";
  }
  return loaded;
}

}  // namespace cv::service
