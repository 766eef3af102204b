/*
 * Tests how a ServiceDef becomes systemd unit text, is written to disk and read back by
 * parse_unit, and how hand-written units, drop-ins, environment files and systemctl calls are
 * read. Every test runs inside ServiceEnv's temporary HOME, config and state folders, with D-Bus
 * addresses that lead nowhere. External programs such as id and systemctl are replaced by small
 * shell scripts, and the folder holding them becomes the whole PATH. uid() caches its answer, so
 * unit_detail::forget_uid must run before a different id script can take effect. Most checks
 * compare exact strings (unit text, error messages), so any change of wording in the service code
 * must be made here too.
 */
#include "cv/service/unit.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "cv/core/json.hpp"
#include "cv/core/quote.hpp"
#include "cv/service/unit_read.hpp"
#include "support.hpp"

using namespace cv::service;
using namespace svc_test;

namespace {

// The exact text unit_text must produce for user_def(). UserAndSystemUnitText builds the
// system-unit expectation by editing this string, so a change to the user format changes both
// expectations.
const char* kUserUnit =
    "[Unit]\n"
    "Description=corvane node (agent server)\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "ConditionPathExists=!/etc/systemd/system/corvane.service\n"
    "StartLimitIntervalSec=300\n"
    "StartLimitBurst=10\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "WorkingDirectory=/home/u/.corvane_data\n"
    "ExecStart=/home/u/.corvane_data/runtime/corvane serve --host 127.0.0.1 --port 8790 --data-dir "
    "/home/u/.corvane_data\n"
    "Restart=always\n"
    "RestartSec=3\n"
    "KillSignal=SIGTERM\n"
    "TimeoutStopSec=15\n"
    "Environment=NODE_ENV=production\n"
    "Environment=PATH=/home/u/.corvane_data/runtime:/usr/local/bin:/usr/bin:/bin\n"
    "Environment=CORVANE_SERVICE_MANAGER=systemd\n"
    "Environment=CORVANE_SERVICE_NAME=corvane\n"
    "Environment=CORVANE_AUTO_UPDATE=0\n"
    "Environment=CORVANE_UPDATE_CHANNEL=stable\n"
    "Environment=CORVANE_UPDATE_PUBKEY=\n"
    "Environment=CORVANE_UPDATE_URL=https://download.corvane.example/downloads/corvane/stable.json\n"
    "Environment=CORVANE_UPDATE_INSECURE=\n"
    "EnvironmentFile=-/etc/corvane.env\n"
    "NoNewPrivileges=true\n"
    "StandardOutput=append:/home/u/.corvane_data/node.log\n"
    "StandardError=append:/home/u/.corvane_data/node.log\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// A managed user-level definition whose paths match those written into kUserUnit. Tests that write
// to disk swap data_dir, log and path for folders under root_ first.
ServiceDef user_def() {
  ServiceDef d;
  d.path = "/home/u/.config/systemd/user/corvane.service";
  d.data_dir = "/home/u/.corvane_data";
  d.log = "/home/u/.corvane_data/node.log";
  d.port = 8790;
  d.managed = true;
  d.kind = Kind::SystemdUser;
  return d;
}

// Writes an executable script into a folder that becomes the only PATH entry.
fs::path bin_with(const fs::path& root, const std::string& name, const std::string& body) {
  // The same root/bin folder is reused, so a later call with the same name replaces the earlier
  // script. The shebang names /bin/sh by absolute path, so the script still runs when PATH holds
  // only this folder.
  fs::path bin = root / "bin";
  write_text(bin / name, "#!/bin/sh\n" + body);
  ::chmod((bin / name).c_str(), 0755);
  return bin;
}

}  // namespace

// Adds nothing: each test gets ServiceEnv's SetUp and TearDown, and with them a hermetic
// environment and a uid cache cleared at both ends.
class ServiceUnit : public ServiceEnv {};

TEST_F(ServiceUnit, UserAndSystemUnitText) {
  EXPECT_EQ(unit_text(user_def()), kUserUnit);

  // The system unit differs from the user unit in exactly three ways: no ConditionPathExists line,
  // the log under /var/log, and WantedBy=multi-user.target. Everything else must match byte for
  // byte.
  ServiceDef sys = user_def();
  sys.kind = Kind::SystemdSystem;
  sys.log = "/var/log/corvane/node.log";
  std::string want = kUserUnit;
  want.erase(want.find("ConditionPathExists"), std::string("ConditionPathExists=!/etc/systemd/system/corvane.service\n").size());
  auto replace = [&](const std::string& a, const std::string& b) {
    // Replaces every occurrence, not just the first. The log path appears on both StandardOutput=
    // and StandardError=, and both lines must change.
    for (size_t p; (p = want.find(a)) != std::string::npos;) want.replace(p, a.size(), b);
  };
  replace("append:/home/u/.corvane_data/node.log", "append:/var/log/corvane/node.log");
  replace("WantedBy=default.target", "WantedBy=multi-user.target");
  EXPECT_EQ(unit_text(sys), want);
}

TEST_F(ServiceUnit, WrittenUnitReadsBack) {
  ServiceDef d = user_def();
  d.data_dir = root_ / "data";
  d.log = root_ / "data" / "node.log";
  // write_service_def must create the missing parent folders itself; the success value is nullopt.
  d.path = root_ / "cfg" / "systemd" / "user" / "corvane.service";  // parents do not exist yet
  ASSERT_EQ(write_service_def(d), std::nullopt);
  ServiceDef back = parse_unit(d.path, Kind::SystemdUser);
  EXPECT_EQ(back.data_dir, d.data_dir);
  EXPECT_EQ(back.log, d.log);
  EXPECT_EQ(back.port, 8790);
  EXPECT_TRUE(back.managed);
  EXPECT_EQ(back.path, d.path);

  // A regular file where the folder should be.
  write_text(root_ / "blocker", "x");
  // Here root_/blocker is a regular file, so creating root_/blocker/user fails with ENOTDIR. The
  // message quotes the folder it tried to create, not the unit path.
  d.path = root_ / "blocker" / "user" / "corvane.service";
  auto err = write_service_def(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "create \"" + (root_ / "blocker" / "user").string() + "\": Not a directory (os error 20)");
  // The folder itself is a regular file: the error of that mkdir.
  write_text(root_ / "cfg2" / "user", "x");
  // This time the folder path itself exists as a file. The mkdir error EEXIST is reported rather
  // than taken as an existing folder, so the writer never writes through a file.
  d.path = root_ / "cfg2" / "user" / "corvane.service";
  err = write_service_def(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "create \"" + (root_ / "cfg2" / "user").string() + "\": File exists (os error 17)");
}

// Data directories that systemd would cut, unquote, unescape or expand read
// back unchanged, and only as the shell's own unit.
TEST_F(ServiceUnit, UnitPathsRoundTrip) {
  // Each name becomes a folder in the data path. Names with a double quote, an apostrophe, a
  // backslash or "$" must be refused by the writer. The rest, including blanks, "%" and non-ASCII
  // text, must survive writing and reading back.
  const char* names[] = {
      "plain", "my data", "a\" --port \"9999", "back\\slash", "100%n", "$HOME${X}", "it's", "工作 区",
      "all \" \\ % $ ' of them\"",
  };
  for (const char* name : names) {
    ServiceDef d = user_def();
    d.data_dir = root_ / name / ".corvane_data";
    // The "%i" in the log file name checks that specifiers in the log path are escaped too, and
    // come back literally.
    d.log = root_ / name / "node%i.log";
    d.path = root_ / "u.service";
    // Clears the file left by the previous name, so a refused write can be told apart by the
    // file's absence.
    fs::remove(d.path);
    // These four characters are the set the writer refuses in a data folder, because the launcher
    // path under it goes into ExecStart= as the program.
    if (std::string_view(name).find_first_of("\"'\\$") != std::string_view::npos) {
      // The launcher lies in the data folder: systemd would refuse its path or run another program.
      EXPECT_EQ(write_service_def(d), "write " + cv::quoted(d.path.native()) + ": the path " +
                                          cv::quoted(d.data_dir.native()) +
                                          " holds a quote, a backslash or a \"$\", which systemd takes in no program path")
          << name;
      EXPECT_FALSE(fs::exists(d.path)) << name;
      continue;
    }
    ASSERT_EQ(write_service_def(d), std::nullopt) << name;
    // parse_unit reads the file just written. Getting the same folder, log and port back shows
    // that the writer's quoting and the reader's unquoting undo each other.
    ServiceDef back = parse_unit(d.path, Kind::SystemdUser);
    EXPECT_EQ(back.data_dir, d.data_dir) << name;
    EXPECT_EQ(back.log, d.log) << name;
    EXPECT_EQ(back.port, 8790) << name;
    EXPECT_TRUE(back.managed) << name;
  }
  // How such a path is written: systemd's own quoting and escaping.
  ServiceDef d = user_def();
  // unit_text builds the text even for a folder that write_service_def would refuse; the refusal
  // lives only in the writer. That lets this check look at the raw escaping.
  d.data_dir = "/home/a\" --port \"9999/.corvane_data";
  std::string text = unit_text(d);
  // WorkingDirectory= takes the path unquoted. ExecStart= wraps each path word in double quotes
  // and puts a backslash before each inner quote, so the injected --port stays part of one word.
  EXPECT_NE(text.find("\nWorkingDirectory=/home/a\" --port \"9999/.corvane_data\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"/home/a\\\" --port \\\"9999/.corvane_data/runtime/corvane\" serve --host "
                      "127.0.0.1 --port 8790 --data-dir \"/home/a\\\" --port \\\"9999/.corvane_data\"\n"),
            std::string::npos)
      << text;
  // Worked example: for /srv/100%$x, WorkingDirectory= doubles only "%" (/srv/100%%$x). ExecStart=
  // doubles both "%" and "$" (/srv/100%%$$x). The PATH Environment= line is quoted whole, with "%"
  // doubled and "$" kept.
  d.data_dir = "/srv/100%$x";
  d.log = "/srv/100%.log";
  text = unit_text(d);
  EXPECT_NE(text.find("\nWorkingDirectory=/srv/100%%$x\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--data-dir \"/srv/100%%$$x\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"PATH=/srv/100%%$x/runtime:/usr/local/bin:/usr/bin:/bin\"\n"), std::string::npos);
  // The log path in append: gets the same "%" doubling as the other fields.
  EXPECT_NE(text.find("\nStandardOutput=append:/srv/100%%.log\n"), std::string::npos) << text;

  // A control character would break the unit into other lines: refused, nothing written.
  for (std::string bad : {std::string("/home/a\nExecStartPre=/bin/evil"), std::string("/tab\there"),
                          std::string("/del\x7f")}) {
    // A newline, a tab and DEL are each refused, in the data folder and in the log path alike,
    // with one message form. No unit file may appear.
    ServiceDef b = user_def();
    b.path = root_ / "bad.service";
    b.data_dir = bad;
    EXPECT_EQ(write_service_def(b), "write " + cv::quoted(b.path.native()) + ": the path " + cv::quoted(bad) +
                                        " holds a control character");
    // A valid data folder is set back here, so that the log path alone triggers the second
    // refusal.
    b.data_dir = "/ok";
    b.log = bad;
    EXPECT_EQ(write_service_def(b), "write " + cv::quoted(b.path.native()) + ": the path " + cv::quoted(bad) +
                                        " holds a control character");
    EXPECT_FALSE(fs::exists(b.path));
  }
  // Nor can a path that is not UTF-8 be written as itself.
  {
    ServiceDef b = user_def();
    b.path = root_ / "bad.service";
    // The 0xAF byte makes the path invalid UTF-8. The writer refuses it instead of writing bytes a
    // reader could not give back as they were.
    b.data_dir = std::string("/home/a b\xAF.corvane_data");
    EXPECT_EQ(write_service_def(b), "write " + cv::quoted(b.path.native()) + ": the path " +
                                        cv::quoted(b.data_dir.native()) + " is not valid UTF-8");
    EXPECT_FALSE(fs::exists(b.path));
  }

  // Our unit with one line changed by hand is no longer our exact form and is
  // read as any other installer's, the way systemd splits ExecStart=: our
  // quoting and escaping still give back the same folder and port. systemd
  // refuses a program path holding a quote or a backslash, and so does the reading.
  for (const char* name : names) {
    // Names with a quote, an apostrophe or a backslash: after the hand edit the generic reader
    // takes the unit. Like systemd, it refuses a program path holding these characters, so the
    // result is unusable and unmanaged.
    if (std::string_view(name).find_first_of("\"'\\") != std::string_view::npos) {
      ServiceDef e = user_def();
      e.data_dir = root_ / name / ".corvane_data";
      e.path = root_ / "u.service";
      text = unit_text(e);
      // 14 is the length of "Restart=always". Changing this one line breaks the exact own-unit
      // form, so parse_unit must fall back to reading ExecStart= the way systemd splits it.
      text.replace(text.find("Restart=always"), 14, "Restart=on-failure");
      write_text(e.path, text);
      ServiceDef other = parse_unit(e.path, Kind::SystemdUser);
      // The program path gets no "$" expansion: the writer's "$$" stays in it.
      std::string program = launcher_path(e.data_dir).string();
      // Doubles every "$", stepping past each inserted pair. Worked example: "a$b" becomes "a$$b",
      // and the search then resumes after the pair. The result is the program path exactly as the
      // writer put it into ExecStart=.
      for (size_t at = 0; (at = program.find('$', at)) != std::string::npos; at += 2) program.insert(at, "$");
      EXPECT_EQ(other.unusable, "load state \"bad-setting\": Executable name contains special characters: " + program)
          << name;
      EXPECT_FALSE(other.managed) << name;
      continue;
    }
    ServiceDef e = user_def();
    e.data_dir = root_ / name / ".corvane_data";
    e.log = e.data_dir / "node.log";
    e.path = root_ / "u.service";
    text = unit_text(e);
    text.replace(text.find("Restart=always"), 14, "Restart=on-failure");
    write_text(e.path, text);
    ServiceDef other = parse_unit(e.path, Kind::SystemdUser);
    // The generic reader must still recover the same folder and port, so the quoting is decoded
    // the same way both ways.
    EXPECT_EQ(other.data_dir, e.data_dir) << name;
    EXPECT_EQ(other.port, 8790) << name;
    // systemd expands no "$" in the program path: the writer's "$$" names another program there.
    EXPECT_EQ(other.managed, std::string_view(name).find('$') == std::string_view::npos) << name;
  }
}

TEST_F(ServiceUnit, PathsWithBlanksStayWhole) {
  ServiceDef d = user_def();
  d.data_dir = root_ / "my data";
  d.log = d.data_dir / "node.log";
  d.path = root_ / "u.service";
  // The folder holds a blank, so each path word in ExecStart= and the whole PATH assignment must
  // be wrapped in quotes. Otherwise systemd would split them into several arguments.
  const std::string text = unit_text(d);
  const std::string data = d.data_dir.string();
  EXPECT_NE(text.find("\nExecStart=\"" + data + "/runtime/corvane\" serve --host 127.0.0.1 --port 8790 --data-dir \"" +
                      data + "\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nEnvironment=\"PATH=" + data + "/runtime:/usr/local/bin:/usr/bin:/bin\"\n"), std::string::npos);
  ASSERT_EQ(write_service_def(d), std::nullopt);
  ServiceDef back = parse_unit(d.path, Kind::SystemdUser);
  EXPECT_EQ(back.data_dir, d.data_dir);
  EXPECT_EQ(back.port, 8790);
  EXPECT_TRUE(back.managed);
}

TEST_F(ServiceUnit, ParseUnitCases) {
  // An id script that prints 1000 makes the user non-root, so the default data folder is d0 under
  // the temporary HOME.
  setenv("PATH", bin_with(root_, "id", "echo 1000\n").c_str(), 1);
  const fs::path home = root_ / "home";
  const std::string d0 = (home / ".corvane_data").string();
  const std::string launcher = (root_ / "d" / "runtime" / "corvane").string();
  // One hand-written [Service] body with the folder, log, port and managed flag parse_unit must
  // give. The cases show the defaults: port 8787 and d0's node.log when nothing names them.
  struct Case {
    const char* name;
    std::string text;
    std::string data_dir, log;
    std::uint16_t port;
    bool managed;
  } cases[] = {
      {"quoted words", "ExecStart=\"" + launcher + "\" serve --port \"8801\" --data-dir \"" + (root_ / "d").string() + "\"\n",
       (root_ / "d").string(), d0 + "/node.log", 8801, true},
      {"another program", "ExecStart=/usr/bin/node /opt/x.js --data-dir " + (root_ / "d").string() + "\n",
       (root_ / "d").string(), d0 + "/node.log", 8787, false},
      {"--port last", "ExecStart=/x --port\n", d0, d0 + "/node.log", 8787, false},
      {"--port not a number", "ExecStart=/x --port abc\n", d0, d0 + "/node.log", 8787, false},
      {"--port out of range keeps the earlier one", "Type=oneshot\nExecStart=/x --port 8799\nExecStart=/x --port 70000\n", d0,
       d0 + "/node.log", 8799, false},
      // The server uses --data-dir wherever WorkingDirectory= stands.
      {"--data-dir wins over a later WorkingDirectory",
       "ExecStart=" + launcher + " --data-dir " + (root_ / "d").string() + "\r\nWorkingDirectory=  /elsewhere  \r\n",
       (root_ / "d").string(), d0 + "/node.log", 8787, true},
      {"log from StandardOutput only",
       "WorkingDirectory=/w\nExecStart=/x\nStandardError=append:/e.log\nStandardOutput=append: /o.log\n", "/w", "/o.log", 8787,
       false},
      // Quotes are stripped word by word, never joined: the port and folder inside "sh -c" count.
      {"sh -c command line",
       "WorkingDirectory=/opt/corvane\nExecStart=/bin/sh -c \"exec /usr/bin/node /opt/corvane/index.js serve --port "
       "8795 --data-dir /srv/d\"\n",
       "/srv/d", d0 + "/node.log", 8795, false},
      {"managed judged by components", "ExecStart=" + (root_ / "d").string() + "//runtime/./corvane --data-dir " +
                                           (root_ / "d").string() + "/\n",
       (root_ / "d").string() + "/", d0 + "/node.log", 8787, true},
      // Hand-written units are read the way systemd splits ExecStart=.
      {"data folder with a blank in double quotes",
       "WorkingDirectory=/opt/agent\nExecStart=/usr/bin/node /opt/agent/server.js serve --port 8796 --data-dir "
       "\"/srv/agent data\"\n",
       "/srv/agent data", d0 + "/node.log", 8796, false},
      {"--name=value forms",
       "WorkingDirectory=/opt/agent\nExecStart=/usr/bin/node /opt/agent/server.js serve --port=8797 "
       "--data-dir=/srv/d\n",
       "/srv/d", d0 + "/node.log", 8797, false},
      {"single quotes, quotes inside a word", "ExecStart=/x --data-dir '/srv/it is' --port 88\"0\"1\n",
       "/srv/it is", d0 + "/node.log", 8801, false},
      {"C escapes, in quotes too",
       "ExecStart=/x --data-dir /srv/a\\x20b\\s\\\\c\\101\\u00e9 --port \"87\\x39\\x30\"\n",
       "/srv/a b \\cA\u00e9", d0 + "/node.log", 8790, false},
      {"specifier and variable escapes", "ExecStart=/x --data-dir /srv/100%%$$x\n", "/srv/100%$x", d0 + "/node.log",
       8787, false},
      {"prefixes are not part of the launcher",
       "ExecStart=-@:+" + launcher + " serve --data-dir=" + (root_ / "d").string() + "\n", (root_ / "d").string(),
       d0 + "/node.log", 8787, true},
      {"the first mention counts", "ExecStart=/x --data-dir=/a --data-dir /b --port 8791 --port=8792\n", "/a",
       d0 + "/node.log", 8791, false},
      {"continued lines",
       "ExecStart=/usr/bin/node /opt/x.js \\\n  --port 8793 \\\n# a comment\n  --data-dir /srv/c\nRestart=always\n",
       "/srv/c", d0 + "/node.log", 8793, false},
      {"sh -c with the = forms",
       "WorkingDirectory=/opt/corvane\nExecStart=/bin/sh -c 'exec node x.js --port=8798 --data-dir=/srv/e'\n",
       "/srv/e", d0 + "/node.log", 8798, false},
      // Only when neither flag is among systemd's words is each word split further.
      {"a flag outside the sh -c string",
       "WorkingDirectory=/opt/corvane\nExecStart=/bin/sh -c \"node x.js --data-dir /inner\" --port 8799\n",
       "/opt/corvane", d0 + "/node.log", 8799, false},
      // A unit systemd refuses gives the defaults; an unknown escape is kept as written.
      {"quote left open", "WorkingDirectory=/w\nExecStart=/x --data-dir \"/srv/open --port 8800\n", d0,
       d0 + "/node.log", 8787, false},
      {"unknown escape", "WorkingDirectory=/w\nExecStart=/x --data-dir /srv/\\q\n", "/srv/\\q", d0 + "/node.log", 8787,
       false},
      {"escaped NUL", "WorkingDirectory=/w\nExecStart=/x --data-dir /srv/\\x00\n", "/srv/\\x00", d0 + "/node.log",
       8787, false},
  };
  // Each case overwrites the same file with a fresh [Service] section. Examples: 70000 is over the
  // port range, so the earlier 8799 stays. In "87\x39\x30" the escapes give the digits 9 and 0,
  // for 8790. A launcher spelled with "//" and "./" still counts as managed.
  for (const auto& c : cases) {
    write_text(root_ / "u.service", "[Service]\n" + c.text);
    ServiceDef d = parse_unit(root_ / "u.service", Kind::SystemdUser);
    EXPECT_EQ(d.data_dir.string(), c.data_dir) << c.name;
    EXPECT_EQ(d.log.string(), c.log) << c.name;
    EXPECT_EQ(d.port, c.port) << c.name;
    EXPECT_EQ(d.managed, c.managed) << c.name;
  }
  // Unreadable: the defaults; a system unit's default log is the system one.
  ServiceDef missing = parse_unit(root_ / "none.service", Kind::SystemdSystem);
  // A missing file yields the defaults. Only the log default depends on the kind: a system unit
  // logs under /var/log.
  EXPECT_EQ(missing.data_dir.string(), d0);
  EXPECT_EQ(missing.log.string(), "/var/log/corvane/node.log");
  EXPECT_EQ(missing.port, 8787);
  EXPECT_FALSE(missing.managed);
}

// uid() reads the output of the first id program on PATH, trims white space and ignores the exit
// status. Output that is not a number or not UTF-8 falls back to geteuid(), never to 0.
TEST_F(ServiceUnit, UidAndDefaultDataDir) {
  struct Case {
    const char* name;
    std::string script;
    std::uint32_t uid;
  } cases[] = {
      {"plain", "echo 1000\n", 1000},
      {"white space around", "printf '  4242 \\n'\n", 4242},
      {"exit status is not looked at", "echo 77; exit 3\n", 77},
      // Unreadable answers fall back to our own uid, never to root.
      {"not a number", "echo abc\n", static_cast<std::uint32_t>(::geteuid())},
      {"invalid UTF-8", "printf '\\377'\n", static_cast<std::uint32_t>(::geteuid())},
  };
  for (const auto& c : cases) {
    // Clears the cache before each case; otherwise the first case's uid would be returned for all
    // of them.
    unit_detail::forget_uid();
    setenv("PATH", bin_with(root_, "id", c.script).c_str(), 1);
    EXPECT_EQ(uid(), c.uid) << c.name;
  }
  unit_detail::forget_uid();
  // PATH names a folder that does not exist, so no id can be found and the answer is the process's
  // own effective uid.
  setenv("PATH", (root_ / "empty").c_str(), 1);
  EXPECT_EQ(uid(), static_cast<std::uint32_t>(::geteuid())) << "no id program";

  unit_detail::forget_uid();
  setenv("PATH", bin_with(root_, "id", "echo 1000\n").c_str(), 1);
  // The uid chooses the default data folder: 1000 gives one under HOME, 0 gives the fixed system
  // folder.
  EXPECT_EQ(default_data_dir(), root_ / "home" / ".corvane_data");
  unit_detail::forget_uid();
  setenv("PATH", bin_with(root_, "id", "echo 0\n").c_str(), 1);
  EXPECT_EQ(default_data_dir(), fs::path("/var/lib/corvane"));

  // The uid cannot change while we live: "id" runs once, whatever asks.
  unit_detail::forget_uid();
  // The script adds a line to this file on each run. One line after uid(), default_data_dir(),
  // parse_unit and a replaced id script proves that every caller shares the one cached answer.
  const fs::path runs = root_ / "id-runs";
  setenv("PATH", bin_with(root_, "id", "echo run >> '" + runs.string() + "'; echo 1000\n").c_str(), 1);
  EXPECT_EQ(uid(), 1000u);
  EXPECT_EQ(default_data_dir(), root_ / "home" / ".corvane_data");
  parse_unit(root_ / "none.service", Kind::SystemdUser);
  setenv("PATH", bin_with(root_, "id", "echo 0\n").c_str(), 1);
  EXPECT_EQ(uid(), 1000u);
  EXPECT_EQ(read_text(runs), "run\n");

  unsetenv("XDG_CONFIG_HOME");
  // With XDG_CONFIG_HOME unset, the unit path falls back to HOME/.config.
  EXPECT_EQ(user_unit_path(), root_ / "home" / ".config" / "systemd" / "user" / "corvane.service");
  setenv("XDG_CONFIG_HOME", "", 1);
  // An empty XDG_CONFIG_HOME is used as the value itself, not taken as unset, so the path comes
  // out relative.
  EXPECT_EQ(user_unit_path(), fs::path("systemd/user/corvane.service"));
  // The shell's own paths take "." without HOME, as all its paths do.
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  // With neither HOME nor XDG_CONFIG_HOME set, "." stands in for HOME.
  EXPECT_EQ(config_home(), fs::path("./.config"));
}

TEST_F(ServiceUnit, SystemctlErrorsAndArguments) {
  setenv("PATH", (root_ / "empty").c_str(), 1);
  ServiceDef d = user_def();
  // When systemctl cannot be run, the message lists the arguments as a bracketed, quoted list
  // followed by the OS error. start issues "restart --no-block", stop issues "stop".
  EXPECT_EQ(start(d), "systemctl [\"restart\", \"--no-block\", \"corvane\"]: No such file or directory (os error 2)");
  EXPECT_EQ(stop(d), "systemctl [\"stop\", \"corvane\"]: No such file or directory (os error 2)");

  // A stop is good only once systemd says the unit is no longer active.
  struct {
    // The script answers only is-active, with this exit code. A nonzero code (3 here) means the
    // unit is no longer active and the stop succeeds. Code 0 makes stop report that the unit is
    // still active.
    const char* is_active;
    std::optional<std::string> stopped;
  } stops[] = {
      {"exit 3", std::nullopt},
      {"exit 0", "systemctl [\"stop\", \"corvane\"]: the unit is still active"},
  };
  for (const auto& c : stops) {
    setenv("PATH", bin_with(root_, "systemctl", std::string("case \"$*\" in *is-active*) ") + c.is_active + ";; esac\n").c_str(), 1);
    EXPECT_EQ(stop(d), c.stopped) << c.is_active;
  }

  // The script records each argument line, fails restart with status 4, and kills itself with
  // SIGKILL on kill. This shows how exit codes and signals are worded.
  const fs::path calls = root_ / "calls";
  setenv("PATH",
         bin_with(root_, "systemctl", "echo \"$*\" >> '" + calls.string() + "'\n"
                                      "case \"$*\" in *restart*) exit 4;; *kill*) kill -9 $$;; esac\n")
             .c_str(),
         1);
  // The calls file shows start's order, daemon-reload then enable then restart. The restart
  // failure stops it with the exit status.
  EXPECT_EQ(start(d), "systemctl [\"restart\", \"--no-block\", \"corvane\"] exited with exit status: 4");
  d.kind = Kind::SystemdSystem;
  // A system-level definition issues the same three calls without --user.
  EXPECT_EQ(start(d), "systemctl [\"restart\", \"--no-block\", \"corvane\"] exited with exit status: 4");
  // A quote inside an argument is shown with a backslash in the bracketed list, while the script
  // itself gets the argument as written.
  EXPECT_EQ(systemctl(Kind::SystemdSystem, {"kill", "a\"b"}),
            "systemctl [\"kill\", \"a\\\"b\"] exited with signal: 9 (SIGKILL)");
  EXPECT_EQ(read_text(calls),
            "--user daemon-reload\n--user enable corvane\n--user restart --no-block corvane\n"
            "daemon-reload\nenable corvane\nrestart --no-block corvane\nkill a\"b\n");
}

// A queued start has given up only once a new invocation of the unit failed or ended; the state the
// start found (an earlier run that failed) or one still coming up is no answer yet.
TEST_F(ServiceUnit, QueuedStartGaveUpOnlyInANewInvocation) {
  // The script prints the given InvocationID, ActiveState and Result. The watch was taken when the
  // invocation was "old", so only an answer under a different id may end the wait.
  struct {
    const char* invocation;
    const char* state;
    const char* result;
    std::optional<std::string> gave_up;
  } cases[] = {
      {"old", "failed", "exit-code", std::nullopt},
      {"new", "failed", "exit-code", "the unit failed as it started (exit-code)"},
      {"new", "inactive", "success", "the unit ended as it started"},
      {"new", "activating", "success", std::nullopt},
      {"new", "active", "success", std::nullopt},
      {"", "failed", "", std::nullopt},  // systemctl could not tell
  };
  for (const auto& c : cases) {
    setenv("PATH",
           bin_with(root_, "systemctl", std::string("case \"$*\" in *InvocationID*) echo ") + c.invocation +
                                            ";; *ActiveState*) echo " + c.state + ";; *Result*) echo " + c.result +
                                            ";; esac\n")
               .c_str(),
           1);
    // An empty invocation in a case means systemctl could not tell. The watch then holds none
    // either, and the answer must stay nullopt.
    const StartWatch watch{Kind::SystemdUser, c.invocation[0] ? "old" : ""};
    EXPECT_EQ(start_gave_up(watch), c.gave_up) << c.invocation << " " << c.state;
  }
}

// The shell's own unit is read back as written only while no drop-in changes it.
TEST_F(ServiceUnit, OwnUnitWithADropInIsReadAsSystemdReadsIt) {
  ServiceDef d = user_def();
  // Uses the real user unit path under the temporary config folder, so the corvane.service.d
  // drop-in folder written next to it is found.
  d.path = user_unit_path();
  d.data_dir = root_ / "data";
  d.log = root_ / "data" / "node.log";
  ASSERT_EQ(write_service_def(d), std::nullopt);
  EXPECT_EQ(parse_unit(d.path, d.kind).data_dir, d.data_dir);
  write_text(d.path.parent_path() / "corvane.service.d" / "over.conf",
             "[Service]\nExecStart=\nExecStart=/usr/bin/node s.js --data-dir /srv/dropped\n");
  // The drop-in's empty ExecStart= clears the list before adding its own. parse_unit must
  // therefore stop trusting the exact own-unit form and apply the drop-in.
  EXPECT_EQ(parse_unit(d.path, d.kind).data_dir, fs::path("/srv/dropped"));
}

// Hand-written units as systemd 252 reads them: unit_table.json holds what
// systemd itself made of each (taken with unit_table.py) and what the shell
// takes from that reading.
TEST_F(ServiceUnit, ReadAsSystemdReadsIt) {
  // The environment systemd ran in when the table was taken.
  setenv("PATH", bin_with(root_, "id", "echo 65534\n").c_str(), 1);
  // These values, and the fixed unit_path below, must match those the table's expected values were
  // recorded with. The table's "wd" values, for one, contain /home/tester.
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_CONFIG_HOME", "/home/tester/.config", 1);
  setenv("XDG_RUNTIME_DIR", "/tmp/cv-unit-table/run", 1);
  for (const char* n : {"XDG_CACHE_HOME", "TMPDIR", "TEMP", "TMP", "SHELL"}) unsetenv(n);
  const fs::path unit_path = "/tmp/cv-unit-table/corvane.service";
  // CV_UNIT_TABLE names the JSON file. Each row holds a unit text, systemd's own reading under
  // "systemd", and the shell's expected result under "shell".
  const cv::Json rows = cv::Json::parse(read_text(CV_UNIT_TABLE));
  ASSERT_TRUE(rows.is_array());
  // Counts rows that agree fully: the same load state and, when loaded, the same argv lists,
  // folder and environment. Rows that disagree still fail through the EXPECTs, and the count is
  // only printed.
  size_t agree = 0;
  for (const auto& row : rows) {
    const std::string name = row["name"];
    const cv::Json& sd = row["systemd"];
    LoadedUnit u = read_unit_text(row["unit"].get<std::string>(), unit_path, Kind::SystemdUser);
    bool same = u.load_state == sd["load"].get<std::string>();
    EXPECT_EQ(u.load_state, sd["load"].get<std::string>()) << name << ": " << u.load_error;
    if (same && u.load_state == "loaded") {
      std::vector<std::vector<std::string>> exec;
      for (const auto& c : u.exec_start) exec.push_back(c.argv);
      // systemd shows the folder a program starts in: a user unit's default is the home folder.
      std::string wd = u.working_directory;
      // systemd reports the folder after a leading "!" is dropped, and an empty or "~" folder
      // becomes the home folder. The stored value is brought to that form before the comparison.
      if (!wd.empty() && wd[0] == '!') wd.erase(0, 1);
      if (wd.empty() || wd == "~") wd = "/home/tester";
      auto want_exec = sd["exec"].get<std::vector<std::vector<std::string>>>();
      auto want_env = sd["env"].get<std::vector<std::string>>();
      EXPECT_EQ(exec, want_exec) << name;
      EXPECT_EQ(wd, sd["wd"].get<std::string>()) << name;
      EXPECT_EQ(u.environment, want_env) << name;
      same = exec == want_exec && wd == sd["wd"].get<std::string>() && u.environment == want_env;
    }
    agree += same;

    // Turns the loaded unit into the shell's definition. A null data_dir in the table means
    // unusable. The "refused" flag must match whether data_dir_unknown is set.
    ServiceDef d = service_def(u, unit_path, Kind::SystemdUser);
    const cv::Json& shell = row["shell"];
    if (shell["data_dir"].is_null()) {
      EXPECT_TRUE(d.unusable) << name;
    } else {
      EXPECT_EQ(d.unusable, std::nullopt) << name;
      EXPECT_EQ(d.data_dir.string(), shell["data_dir"].get<std::string>()) << name;
      // A folder only the started program knows is never wiped.
      EXPECT_EQ(d.data_dir_unknown.has_value(), shell.value("refused", false)) << name << ": " << d.data_dir_unknown.value_or("");
    }
    // The port is checked in both branches, because an unusable definition still carries a port.
    EXPECT_EQ(d.port, shell["port"].get<int>()) << name;
  }
  std::cout << agree << " of " << rows.size() << " units read as systemd 252 reads them\n";
}

// The file with its drop-ins, and the files systemd 252 refuses, as it loads them.
TEST_F(ServiceUnit, FileReaderFollowsSystemd) {
  // Keeps XDG_RUNTIME_DIR inside the temporary root, like the other folders ServiceEnv moves.
  setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  unit_detail::forget_uid();
  setenv("PATH", bin_with(root_, "id", "echo 1000\n").c_str(), 1);
  const fs::path unit = user_unit_path();
  const fs::path dir = unit.parent_path();
  // drop_ins are paths under the unit's folder. An empty data_dir means systemd would load
  // nothing, so the result must be unusable.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> drop_ins;  // path below the unit folder, text
    std::optional<std::string> data_dir;                         // none: systemd loads nothing
  } cases[] = {
      {"a drop-in replaces ExecStart", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/main\n",
       {{"corvane.service.d/override.conf", "[Service]\nExecStart=\nExecStart=/usr/bin/node s.js --data-dir /srv/override\n"}},
       "/srv/override"},
      {"a drop-in's WorkingDirectory", "[Service]\nExecStart=/usr/bin/node s.js --data-dir rel\n",
       {{"corvane.service.d/wd.conf", "[Service]\nWorkingDirectory=/srv/wd\n"}}, "/srv/wd/rel"},
      {"a type-level drop-in", "[Service]\nExecStart=/usr/bin/node s.js --data-dir rel\n",
       {{"service.d/wd.conf", "[Service]\nWorkingDirectory=/srv/typewd\n"}}, "/srv/typewd/rel"},
      {"drop-ins in name order", "[Service]\nExecStart=/usr/bin/node s.js --data-dir rel\n",
       {{"service.d/b.conf", "[Service]\nWorkingDirectory=/srv/b\n"},
        {"corvane.service.d/a.conf", "[Service]\nWorkingDirectory=/srv/a\n"}},
       "/srv/b/rel"},
      {"only .conf files count", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/main\n",
       {{"corvane.service.d/x.conf.bak", "[Service]\nExecStart=\n"}}, "/srv/main"},
      {"a drop-in systemd refuses refuses the unit", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/main\n",
       {{"corvane.service.d/bad.conf", "[Service]\nWorkingDirectory=relative\n"}}, std::nullopt},
      {"a Latin-1 byte", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/caf\xE9\n", {}, std::nullopt},
      {"a Latin-1 byte in a comment", "[Service]\n# caf\xE9\nExecStart=/usr/bin/node s.js --data-dir /srv/c\n", {},
       "/srv/c"},
      {"a line over 1 MiB",
       "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/" + std::string(1024 * 1024, 'a') + "\n", {},
       std::nullopt},
      {"NUL ends the line",
       std::string("[Service]\nExecStart=/usr/bin/node s.js --port 8799\0 --port 8801 --data-dir /srv/other\n", 84),
       {}, (root_ / "home" / ".corvane_data").string()},
  };
  // Wipes the unit folder each time so drop-ins from one case never reach the next. In the
  // name-order case, b.conf is applied after a.conf although it sits in the type-level folder. In
  // the NUL case, the explicit length keeps the bytes after the NUL, which the reader must ignore.
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_text(unit, c.text);
    for (const auto& [rel, text] : c.drop_ins) {
      fs::create_directories((dir / rel).parent_path());
      write_text(dir / rel, text);
    }
    ServiceDef d = parse_unit(unit, Kind::SystemdUser);
    if (!c.data_dir) {
      EXPECT_TRUE(d.unusable) << c.name;
      continue;
    }
    EXPECT_EQ(d.unusable, std::nullopt) << c.name;
    EXPECT_EQ(d.data_dir.string(), *c.data_dir) << c.name;
  }

  // A unit name linked to a template names no unit systemd loads.
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_text(dir / "corvane@.service", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/%i\n");
  // The unit name is a link to a template file ("@" with no instance), which systemd does not
  // load; parse_unit must return unusable.
  fs::create_symlink("corvane@.service", unit);
  EXPECT_TRUE(parse_unit(unit, Kind::SystemdUser).unusable);
}

// EnvironmentFile= text as systemd reads it, and the start environment's order.
TEST_F(ServiceUnit, StartEnvironment) {
  // Lines starting with # or ; and lines without "=" are skipped, as are names with a blank.
  // Blanks around key and value are trimmed. Single quotes keep "$" literal, double quotes take
  // backslash escapes, and a backslash before a newline joins the lines.
  EXPECT_EQ(parse_environment_file("# c\n; c\nA=1\n  B = two words  \nC='q $x'\nD=\"a\\\"b\\$c\"\nbad name=1\nE=x\\\ny\nnoeq\n"),
            (std::vector<std::string>{"A=1", "B=two words", "C=q $x", "D=a\"b$c", "E=xy"}));
  write_text(root_ / "env", "D=/srv/from-file\n");
  LoadedUnit u;
  // Three sources set D, and the expectations show the precedence: EnvironmentFile= beats
  // Environment=, which beats the manager's value.
  u.manager_environment = {"XDG_RUNTIME_DIR=/run/user/7", "D=/srv/manager"};
  u.environment = {"D=/srv/from-env", "GONE=1", "KEEP=1"};
  u.environment_files = {{(root_ / "env").string(), false}, {(root_ / "missing").string(), true}};
  // "GONE" removes the variable. "KEEP=2" would remove KEEP only if it held that value, so KEEP=1
  // stays.
  u.unset_environment = {"GONE", "KEEP=2"};
  u.directories[1] = {"agent"};
  // D is set by the unit itself, while P has no value anywhere. So only P is reported in
  // s.unknown.
  u.pass_environment = {"P", "D"};
  setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  StartEnvironment s = start_environment(u, Kind::SystemdUser);
  // Returns the last matching entry, so a duplicate name would yield its final value.
  auto get = [&s](std::string_view n) {
    std::optional<std::string> v;
    for (const auto& e : s.env)
      if (e.substr(0, n.size() + 1) == std::string(n) + "=") v = e.substr(n.size() + 1);
    return v;
  };
  EXPECT_EQ(get("D"), "/srv/from-file");
  EXPECT_EQ(get("GONE"), std::nullopt);
  EXPECT_EQ(get("KEEP"), "1");
  EXPECT_EQ(get("XDG_RUNTIME_DIR"), "/run/user/7");
  EXPECT_EQ(get("STATE_DIRECTORY"), (root_ / "cfg" / "agent").string());
  EXPECT_EQ(s.unknown, std::vector<std::string>{"P"});

  // A running server's own arguments and folder settle it.
  ServiceDef loaded;
  loaded.data_dir = "/srv/guess";
  loaded.data_dir_unknown = "a shell";
  // The running command line settles what the unit left uncertain. The relative "data" is resolved
  // against the process's folder /srv/shcd, --port=8801 is taken, and data_dir_unknown is cleared.
  ServiceDef r = running_service_def(loaded, {"/usr/bin/node", "s.js", "--port=8801", "--data-dir", "data"}, "/srv/shcd");
  EXPECT_EQ(r.data_dir, fs::path("/srv/shcd/data"));
  EXPECT_EQ(r.port, 8801);
  EXPECT_EQ(r.data_dir_unknown, std::nullopt);
}

// A unit that does not come up is read for its folder only when its start leaves nothing to guess.
TEST_F(ServiceUnit, OnlyAPlainStartIsReadForAFolderToWipe) {
  unit_detail::forget_uid();
  // uid 1000 lets "~" resolve to the temporary HOME.
  setenv("PATH", bin_with(root_, "id", "echo 1000\n").c_str(), 1);
  // The glob in one case loads a.env and then b.env, so b's D wins and gives /srv/from-b.
  write_text(root_ / "env.d" / "a.env", "D=/srv/from-a\n");
  write_text(root_ / "env.d" / "b.env", "D=/srv/from-b\n");
  const std::string node = "ExecStart=/usr/bin/node s.js ";
  const std::string no_wd = "the relative --data-dir \"data\" lies under no absolute WorkingDirectory=";
  // why is the expected start_not_plain reason, and nullopt means the start is plain. data_dir is
  // compared only for plain starts.
  struct Case {
    std::string text;  // after [Service]
    std::optional<std::string> why;
    std::string data_dir;  // where it is plain
  } cases[] = {
      {node + "--data-dir /srv/d\n", std::nullopt, "/srv/d"},
      {"WorkingDirectory=/srv/wd\n" + node + "--data-dir data\n", std::nullopt, "/srv/wd/data"},
      {"WorkingDirectory=-/srv/wd\nExecStart=-/usr/bin/nodejs s.js --data-dir=data\n", std::nullopt, "/srv/wd/data"},
      {node + "--data-dir data\n", no_wd},
      {"WorkingDirectory=~\n" + node + "--data-dir data\n", std::nullopt, (root_ / "home" / "data").string()},
      {"Type=oneshot\n" + node + "--data-dir /srv/a\n" + node + "--data-dir /srv/b\n", "ExecStart= runs 2 commands"},
      {"ExecStart=+/usr/bin/node s.js --data-dir /srv/d\n", "ExecStart= has a prefix that changes the user or the privileges"},
      {"ExecStart=!!/usr/bin/node s.js --data-dir /srv/d\n", "ExecStart= has a prefix that changes the user or the privileges"},
      {"ExecStart=/bin/sh -c 'exec node s.js --data-dir /srv/d'\n", "ExecStart= runs \"/bin/sh\", not the node program itself"},
      {"ExecStart=/usr/bin/env -C /srv/app /usr/bin/node s.js --data-dir data\n",
       "ExecStart= runs \"/usr/bin/env\", not the node program itself"},
      {"ExecStart=/srv/app/start-server --data-dir /srv/d\n",
       "ExecStart= runs \"/srv/app/start-server\", not the node program itself"},
      {"BindPaths=/srv/real:/srv/d\n" + node + "--data-dir /srv/d\n", "the service has its own view of the files (BindPaths=)"},
      {"ProtectHome=tmpfs\nPrivateTmp=yes\n" + node + "--data-dir /srv/d\n",
       "the service has its own view of the files (PrivateTmp=, ProtectHome=)"},
      {"RootDirectory=/srv/root\n" + node + "--data-dir /srv/d\n", "the service has its own view of the files (RootDirectory=)"},
      {"TemporaryFileSystem=/srv\n" + node + "--data-dir /srv/d\n",
       "the service has its own view of the files (TemporaryFileSystem=)"},
      {"ProtectHome=no\nPrivateTmp=false\nBindPaths=/srv/real:/srv/d\nBindPaths=\n" + node + "--data-dir /srv/d\n",
       std::nullopt, "/srv/d"},
      {"Environment=D=/srv/x\n" + node + "--data-dir ${D}/data\n", std::nullopt, "/srv/x/data"},
      {"Environment=D=/srv/x\n" + node + "--data-dir $D\n", std::nullopt, "/srv/x"},
      {"EnvironmentFile=-" + (root_ / "env.d").string() + "/*.env\n" + node + "--data-dir ${D}\n", std::nullopt,
       "/srv/from-b"},
      {"StateDirectory=agent\n" + node + "--data-dir ${STATE_DIRECTORY}\n",
       "ExecStart= uses STATE_DIRECTORY, which neither Environment= nor EnvironmentFile= sets"},
      {node + "--data-dir ${HOME}/agent\n", "ExecStart= uses HOME, which neither Environment= nor EnvironmentFile= sets"},
      {"Environment=D=/srv/x\nUnsetEnvironment=D\n" + node + "--data-dir /srv/u${D}\n",
       "ExecStart= uses D, which neither Environment= nor EnvironmentFile= sets"},
      {node + "--data-dir /srv/a --data-dir /srv/b\n", "the server was given --data-dir 2 times"},
      {"WorkingDirectory=/srv/wd\n" + node + "--data-dir=\n", "the server was given an empty --data-dir"},
      {"WorkingDirectory=/srv/wd\n" + node + "--port 8790\n", "the server was started without --data-dir"},
  };
  const fs::path path = root_ / "corvane.service";
  for (const auto& c : cases) {
    // Reads the text directly, with no file or drop-ins. Every case must be usable:
    // start_not_plain is a separate verdict on whether the folder can be trusted for wiping.
    ServiceDef d = service_def(read_unit_text("[Service]\n" + c.text, path, Kind::SystemdUser), path, Kind::SystemdUser);
    ASSERT_EQ(d.unusable, std::nullopt) << c.text;
    EXPECT_EQ(d.start_not_plain, c.why) << c.text;
    if (!c.why) EXPECT_EQ(d.data_dir.string(), c.data_dir) << c.text;
  }

  // The shell's own unit runs its launcher, and is plain as written; with a drop-in beside it, it is anyone's.
  ServiceDef own = user_def();
  own.path = user_unit_path();
  own.data_dir = root_ / "home" / ".corvane_data";
  own.log = own.data_dir / "node.log";
  ASSERT_EQ(write_service_def(own), std::nullopt);
  // Written and untouched, the own unit is read in its exact form, and that start counts as plain.
  EXPECT_EQ(parse_unit(own.path, Kind::SystemdUser).start_not_plain, std::nullopt);
  write_text(own.path.parent_path() / "corvane.service.d" / "env.conf", "[Service]\nEnvironment=A=1\n");
  // Any drop-in, even one that only adds a variable, makes the generic reader take the unit. Its
  // ExecStart= then runs the launcher rather than node, so the start is no longer plain.
  EXPECT_EQ(parse_unit(own.path, Kind::SystemdUser).start_not_plain,
            "ExecStart= runs " + cv::quoted(launcher_path(own.data_dir).string()) + ", not the node program itself");
}
