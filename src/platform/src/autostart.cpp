/*
 * Writes, removes and checks a freedesktop autostart entry at ~/.config/autostart/<name>.desktop
 * that starts the running program at login. desktop_exec_value turns the program path into an Exec
 * value and autostart_entry wraps it in the entry text. autostart_enable picks the program,
 * creates the folder and writes the file atomically. The enable and disable calls answer an error
 * text or none; autostart_is_enabled answers none when the check itself fails.
 */
#include "cv/platform/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "cv/core/fs.hpp"
#include "cv/core/quote.hpp"
#include "cv/state/paths.hpp"

namespace cv::platform {
namespace {

// Characters that make an Exec argument need quotes.
bool reserved_in_exec(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<':
    case '~': case '|': case '&': case ';': case '$': case '*': case '?': case '#':
    case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string desktop_exec_value(std::string_view program) {
  bool quote = false;
  // A single reserved character anywhere puts the whole path in quotes.
  for (char c : program) quote = quote || reserved_in_exec(c);

  // First the Exec quoting rule, then "%" doubled so it is no field code,
  // then the general escapes of a string value (which double the backslashes
  // the quoting added).
  std::string argument;
  if (quote) argument += '"';
  for (char c : program) {
    // Inside quotes these four characters get a backslash; with the later escape step, `/a b$`
    // becomes `"/a b\\$"` in the file.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    argument += c;
    // "%" is doubled whether or not the path is quoted: "50%" gives "50%%".
    if (c == '%') argument += '%';
  }
  if (quote) argument += '"';

  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry(std::string_view name, std::string_view program) {
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Version=1.0\n";
  s += "Name=";
  s += name;
  s += "\nComment=";
  s += name;
  s += "startup script\n";
  // The argument list is empty, so the line ends with the separating blank.
  s += "Exec=";
  s += desktop_exec_value(program);
  s += " \n";
  s += "StartupNotify=false\n";
  s += "Terminal=false";
  return s;
}

std::filesystem::path autostart_file(std::string_view name) {
  return cv::home_dir() / ".config" / "autostart" / (std::string(name) + ".desktop");
}

std::string autostart_program() {
  // A non-empty APPIMAGE variable is used instead of the running executable's path.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  return cv::current_exe_string();
}

std::optional<std::string> autostart_enable(std::string_view name) {
  std::string program = autostart_program();
  if (program.empty()) return std::string("cannot tell the path of the running executable");
  auto file = autostart_file(name);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The folder must exist before the atomic write; its failure is reported as the OS error text.
  if (ec) return cv::os_error(ec.value());
  if (!cv::atomic_write(file, autostart_entry(name, program))) return cv::os_error(errno);
  return std::nullopt;
}

std::optional<std::string> autostart_disable(std::string_view name) {
  std::error_code ec;
  // A missing file sets no error, so disabling an entry that is not there succeeds.
  std::filesystem::remove(autostart_file(name), ec);
  if (ec) return cv::os_error(ec.value());
  return std::nullopt;
}

std::optional<bool> autostart_is_enabled(std::string_view name) {
  std::error_code ec;
  // A failed check gives none, which is kept apart from a plain false.
  bool exists = std::filesystem::exists(autostart_file(name), ec);
  if (ec) return std::nullopt;
  return exists;
}

}  // namespace cv::platform
