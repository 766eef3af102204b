#include "cv/service/unit.hpp"
#include "cv/service/unit_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "cv/core/fs.hpp"
#include "cv/core/process.hpp"
#include "cv/core/quote.hpp"
#include "cv/core/utf8.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "env.hpp"
#include "files.hpp"
#include "unit_processes.hpp"
#include "text_util.hpp"
#include "unit_syntax.hpp"

namespace cv::service {

using namespace detail;

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::LaunchdUser: return "LaunchdUser";
    case Kind::LaunchdSystem: return "LaunchdSystem";
    case Kind::SystemdUser: return "SystemdUser";
    case Kind::SystemdSystem: return "SystemdSystem";
    case Kind::WindowsTask: return "WindowsTask";
  }
  return "SystemdUser";
}

namespace {

std::string text_of(const fs::path& p) { return cv::lossy_utf8(p.native()); }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

// One word of ExecStart= or Environment= the way systemd reads it back: a
// plain path stays exactly as it is; anything systemd would split, unquote,
// unescape or expand is double-quoted with "\" and "\"" escaped, "%" written
// "%%" and, where systemd expands variables (ExecStart=), "$" written "$$".
// Control characters never get here: write_service_def refuses them.
std::string unit_word(std::string_view s, bool expands_vars) {
  bool plain = !s.empty() && std::none_of(s.begin(), s.end(), [&](char c) {
    return is_space(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\' || c == '%' ||
           (expands_vars && c == '$');
  });
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (expands_vars && c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}
std::string exec_word(const std::string& s) { return unit_word(s, true); }

// Values systemd takes verbatim apart from specifiers (WorkingDirectory=,
// StandardOutput=append:).
std::string specifier_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string specifier_unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// The words of an ExecStart= value by systemd's word syntax, with the "%%"
// and "$$" that unit_word writes undone. None when a quote is left open.
// Only a round trip through unit_text decides that the unit is ours.
std::optional<std::vector<std::string>> written_words(std::string_view v) {
  std::vector<std::string> out;
  for (std::string w;; w.clear()) {
    const Got got = next_word(v, w, false);
    if (got == Got::end) return out;
    if (got == Got::error) return std::nullopt;
    std::string plain;
    for (size_t i = 0; i < w.size(); ++i) {
      plain += w[i];
      if ((w[i] == '%' || w[i] == '$') && i + 1 < w.size() && w[i + 1] == w[i]) ++i;
    }
    out.push_back(std::move(plain));
  }
}

// The value of the last line that starts with `key`, if any.
std::optional<std::string_view> last_value(const std::vector<std::string_view>& lines, std::string_view key) {
  std::optional<std::string_view> v;
  for (auto line : lines)
    if (starts_with(line, key)) v = line.substr(key.size());
  return v;
}

// The unit read as one the shell wrote: accepted only when writing the
// definition it describes gives back the very same text, so quoting is
// trusted for our own units and never for anyone else's.
std::optional<ServiceDef> own_unit(std::string_view text, const fs::path& path, Kind kind) {
  auto lines = split_lines(text);
  auto exec = last_value(lines, "ExecStart=");
  auto log = last_value(lines, "StandardOutput=append:");
  if (!exec || !log) return std::nullopt;
  auto words = written_words(*exec);
  if (!words || words->size() != 8) return std::nullopt;
  auto port = parse_u16((*words)[5]);
  if (!port || (*words)[6] != "--data-dir") return std::nullopt;
  ServiceDef def;
  def.path = path;
  def.kind = kind;
  def.data_dir = (*words)[7];
  def.log = specifier_unescaped(*log);
  def.port = *port;
  def.managed = true;
  if (unit_text(def) != text) return std::nullopt;
  return def;
}

}  // namespace

fs::path config_home() {
  if (auto v = env_var("XDG_CONFIG_HOME")) return fs::path(*v);
  // The shell's own paths take HOME as the rest of the shell does; systemd's view of the
  // account's home is only for reading what systemd starts.
  return cv::home_dir() / ".config";
}

fs::path user_unit_path() { return config_home() / "systemd" / "user" / "corvane.service"; }

fs::path desc_path(Kind kind) {
  if (kind == Kind::SystemdSystem) return fs::path(kSystemUnitPath);
  return user_unit_path();
}

fs::path launcher_path(const fs::path& data_dir) { return data_dir / "runtime" / "corvane"; }

namespace {

std::uint32_t read_uid() {
  cv::process::SpawnOptions o;
  o.argv = {"id", "-u"};
  o.out = cv::process::Stdio::capture();
  auto r = cv::process::run(o);
  if (r.started && cv::valid_utf8(r.out)) {
    if (auto v = parse_u32(trim(r.out))) return *v;
  }
  // Never guess root: that would pick the system-wide paths.
  return static_cast<std::uint32_t>(::geteuid());
}

std::mutex g_uid_mu;
std::optional<std::uint32_t> g_uid;

}  // namespace

// The uid cannot change while we live: "id" runs once per process.
std::uint32_t uid() {
  std::lock_guard lk(g_uid_mu);
  if (!g_uid) g_uid = read_uid();
  return *g_uid;
}

namespace unit_detail {
void forget_uid() {
  std::lock_guard lk(g_uid_mu);
  g_uid.reset();
}
}  // namespace unit_detail

fs::path default_data_dir() {
  if (uid() != 0) return cv::home_dir() / ".corvane_data";
  return fs::path("/var/lib/corvane");
}

namespace {

// The unit file is one the shell wrote, as it wrote it: nothing added beside it.
bool own_unit_file(const fs::path& path, Kind kind) {
  auto text = cv::read_file(path);
  return text && drop_in_paths(path, kind).empty() && own_unit(*text, path, kind);
}

}  // namespace

ServiceDef parse_unit(const fs::path& path, Kind kind) {
  ServiceDef def;
  def.data_dir = default_data_dir();
  def.log = kind == Kind::SystemdSystem ? fs::path(kSystemLog) : def.data_dir / "node.log";
  def.port = kDefaultPort;
  def.kind = kind;
  def.path = path;
  auto text = cv::read_file(path);
  if (!text) return def;
  if (drop_in_paths(path, kind).empty())
    if (auto own = own_unit(*text, path, kind)) return *own;
  return service_def(read_unit_file(path, kind), path, kind);
}

std::optional<ServiceDef> discover() {
  std::error_code ec;
  // The manager's own reading when one answers on the unit's bus; the file read by its rules otherwise.
  auto read = [](const fs::path& path, Kind kind) {
    auto loaded = load_from_manager(kind);
    if (!loaded) return parse_unit(path, kind);
    // systemd 252 does not say on its bus which file a unit's output is appended to: the file's reading does.
    if (loaded->log == "append" || loaded->log == "file" || loaded->log == "truncate")
      loaded->log = parse_unit(path, kind).log.string();
    else
      loaded->log.clear();
    ServiceDef def = service_def(*loaded, path, kind);
    if (own_unit_file(path, kind)) def.start_not_plain.reset();
    // A running server tells the folder it really uses, whatever produced its arguments.
    if (auto server = server_process(loaded->control_group, def.port))
      return running_service_def(std::move(def), server->argv, server->cwd.empty() ? start_folder(*loaded, kind) : server->cwd);
    return def;
  };
  if (fs::is_regular_file(kSystemUnitPath, ec)) return read(kSystemUnitPath, Kind::SystemdSystem);
  fs::path user = user_unit_path();
  if (fs::is_regular_file(user, ec)) return read(user, Kind::SystemdUser);
  return std::nullopt;
}

std::string unit_text(const ServiceDef& def) {
  bool system = def.kind == Kind::SystemdSystem;
  std::string data = text_of(def.data_dir);
  std::string runtime = text_of(def.data_dir / "runtime");
  std::string launcher = text_of(launcher_path(def.data_dir));
  std::string t;
  auto line = [&](std::string_view a, std::string_view b = {}) {
    t += a;
    t += b;
    t += '\n';
  };
  line("[Unit]");
  line("Description=corvane node (agent server)");
  line("After=network-online.target");
  line("Wants=network-online.target");
  if (!system) line("ConditionPathExists=!", kSystemUnitPath);
  line("StartLimitIntervalSec=300");
  line("StartLimitBurst=10");
  line("");
  line("[Service]");
  line("Type=simple");
  line("WorkingDirectory=", specifier_escaped(data));
  line("ExecStart=", exec_word(launcher) + " serve --host 127.0.0.1 --port " + std::to_string(def.port) +
                        " --data-dir " + exec_word(data));
  line("Restart=always");
  line("RestartSec=3");
  line("KillSignal=SIGTERM");
  line("TimeoutStopSec=15");
  line("Environment=NODE_ENV=production");
  line("Environment=", unit_word("PATH=" + runtime + ":/usr/local/bin:/usr/bin:/bin", false));
  line("Environment=CORVANE_SERVICE_MANAGER=systemd");
  line("Environment=CORVANE_SERVICE_NAME=", kServiceName);
  line("Environment=CORVANE_AUTO_UPDATE=0");
  line("Environment=CORVANE_UPDATE_CHANNEL=stable");
  line("Environment=CORVANE_UPDATE_PUBKEY=");
  line("Environment=CORVANE_UPDATE_URL=", kUpdateManifestUrl);
  line("Environment=CORVANE_UPDATE_INSECURE=");
  line("EnvironmentFile=-/etc/corvane.env");
  line("NoNewPrivileges=true");
  line("StandardOutput=append:", specifier_escaped(text_of(def.log)));
  line("StandardError=append:", specifier_escaped(text_of(def.log)));
  line("");
  line("[Install]");
  line("WantedBy=", system ? "multi-user.target" : "default.target");
  return t;
}

Status write_service_def(const ServiceDef& def) {
  // A line break in a path would start new unit lines; no quoting carries one.
  // A unit file is UTF-8 text: a path that is not could only be written changed, naming another folder.
  for (const fs::path* p : {&def.data_dir, &def.log}) {
    const char* fault = has_control(p->native())       ? "holds a control character"
                        : !cv::valid_utf8(p->native()) ? "is not valid UTF-8"
                                                       : nullptr;
    if (fault) return "write " + cv::quoted(def.path.native()) + ": the path " + cv::quoted(p->native()) + " " + fault;
  }
  // The launcher lies in the data folder, and systemd runs no program whose path holds a quote or
  // a backslash, nor expands "$$" in a program path: such a unit would never start our server.
  if (def.data_dir.native().find_first_of("\"'\\$") != std::string::npos)
    return "write " + cv::quoted(def.path.native()) + ": the path " + cv::quoted(def.data_dir.native()) +
           " holds a quote, a backslash or a \"$\", which systemd takes in no program path";
  fs::path parent = def.path.parent_path();
  if (int e = create_dirs(parent)) return path_error("create", parent, e);
  if (int e = write_whole(def.path, unit_text(def), 0644)) return path_error("write", def.path, e);
  return std::nullopt;
}

std::string args_debug(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += cv::quoted(args[i]);
  }
  s += "]";
  return s;
}

Status systemctl(Kind kind, const std::vector<std::string>& args) {
  cv::process::SpawnOptions o;
  o.argv = {"systemctl"};
  if (kind == Kind::SystemdUser) o.argv.push_back("--user");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = cv::process::run(o);
  if (!r.started) return "systemctl " + args_debug(args) + ": " + cv::os_error(r.error);
  if (!r.status.success()) return "systemctl " + args_debug(args) + " exited with " + r.status.text();
  return std::nullopt;
}

bool run_ok(const std::string& program, const std::vector<std::string>& args) {
  cv::process::SpawnOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = cv::process::run(o);
  return r.started && r.status.success();
}

void prune_duplicates(Kind kind) {
  if (kind != Kind::SystemdSystem) return;
  fs::path user = user_unit_path();
  std::error_code ec;
  if (!fs::is_regular_file(user, ec)) return;
  cv::log_line("removing duplicate user service " + cv::quoted(user.native()));
  run_ok("systemctl", {"--user", "disable", "--now", std::string(kServiceName)});
  fs::remove(user, ec);
  run_ok("systemctl", {"--user", "daemon-reload"});
}

Status start(const ServiceDef& def) {
  systemctl(def.kind, {"daemon-reload"});
  systemctl(def.kind, {"enable", std::string(kServiceName)});
  return systemctl(def.kind, {"restart", "--no-block", std::string(kServiceName)});
}

StartWatch watch_start(Kind kind) { return {kind, unit_property(kind, "InvocationID")}; }

Status start_gave_up(const StartWatch& watch) {
  // The invocation first: once it is new, the state read after it is that start's own, not the one it found.
  if (unit_property(watch.kind, "InvocationID") == watch.invocation) return std::nullopt;
  const std::string state = unit_property(watch.kind, "ActiveState");
  if (state != "failed" && state != "inactive") return std::nullopt;
  const std::string result = unit_property(watch.kind, "Result");
  return std::string(state == "failed" ? "the unit failed as it started" : "the unit ended as it started") +
         (result.empty() || result == "success" ? "" : " (" + result + ")");
}

std::string unit_property(Kind kind, std::string_view property) {
  cv::process::SpawnOptions o;
  o.argv = {"systemctl"};
  if (kind == Kind::SystemdUser) o.argv.push_back("--user");
  o.argv.insert(o.argv.end(), {"show", "--property=" + std::string(property), "--value", std::string(kServiceName)});
  o.out = cv::process::Stdio::capture();
  auto r = cv::process::run(o);
  if (!r.started || !r.status.success()) return {};
  return std::string(trim(r.out));
}

std::string unit_control_group(Kind kind) { return unit_property(kind, "ControlGroup"); }

Status stop(const ServiceDef& def) {
  if (auto err = systemctl(def.kind, {"stop", std::string(kServiceName)})) return err;
  // A unit still up after its stop would write into whatever comes next.
  if (!systemctl(def.kind, {"is-active", std::string(kServiceName)}))
    return "systemctl " + args_debug({"stop", std::string(kServiceName)}) + ": the unit is still active";
  return std::nullopt;
}

}  // namespace cv::service
