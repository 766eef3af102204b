#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

struct DesktopPrefs {
  std::optional<std::string> workspace;
  bool keep_awake = false;
  bool bubble_visible = true;
  std::optional<std::int32_t> bubble_x;
  std::optional<std::int32_t> bubble_y;

  bool operator==(const DesktopPrefs&) const = default;
};

// Parses the text of "desktop.json"; none when it is not a valid preference file.
std::optional<DesktopPrefs> parse_prefs(std::string_view text);

// The compact written form, keys in their fixed order.
std::string serialize_prefs(const DesktopPrefs& prefs);

// Reads "desktop.json"; any problem gives the defaults. Never fails.
DesktopPrefs read_prefs();

// Writes the whole record. Never fails; errors are swallowed.
void write_prefs(const DesktopPrefs& prefs);

// Every writer goes through here: read, change, write, all under one process-wide mutex, so two
// writers never lose each other's change. Hold no other lock that a writer may wait for while
// calling it.
void update_prefs(const std::function<void(DesktopPrefs&)>& change);

}  // namespace cv
