#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cv/platform/result.hpp"

// The tray icon: an application indicator loaded at run time ("libayatana-appindicator3.so.1",
// "libappindicator3.so.1", "libayatana-appindicator3.so", "libappindicator3.so", in this order)
// with a menu of plain and check items. Indicators report menu activations only, never clicks on
// the icon. Main thread only.
namespace cv::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool check = false;    // a check item
  bool checked = false;  // its initial tick
};

struct TraySpec {
  std::string id;        // indicator id
  std::string tooltip;   // the indicator's title (indicators have no tooltip of their own)
  std::vector<std::uint8_t> icon_png;
  std::vector<TrayMenuItem> items;
  // Called on the main thread with the id of an activated item. For a check item the toolkit
  // has already flipped the tick when this runs: read it with checked().
  std::function<void(const std::string& id)> on_menu;
  // Logs when no tray host answers the indicator (the icon is then not shown).
  std::function<void(const std::string&)> log;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The tick of a check item; none for an unknown id or a plain item.
  virtual std::optional<bool> checked(const std::string& id) const = 0;
  // Sets the tick without raising an activation.
  virtual Status set_checked(const std::string& id, bool checked) = 0;
  // Whether an indicator library was found and the icon handed to it.
  virtual bool has_indicator() const = 0;
  // Activates a menu item as a click would (also used by tests).
  virtual Status activate(const std::string& id) = 0;
};

// Builds the menu, decodes the icon and creates the indicator. Fails (an error the application may
// treat as fatal) when an item has an empty or duplicate id ("tray menu item ..."), when the icon
// does not decode as an image or cannot be stored for the indicator ("tray icon image: ..."), and
// when no indicator library can be loaded or it refuses to build the icon ("tray icon: ...").
// The icon is stored as a file in a folder of its own under XDG_RUNTIME_DIR.
Result<std::shared_ptr<Tray>> create_tray(const TraySpec& spec);

// Removes the folder of the stored tray icon, if one was made. Any thread; for the exit.
void remove_tray_icon_files();

}  // namespace cv::platform
