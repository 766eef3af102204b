#pragma once
// The desktop's file chooser (GtkFileChooserNative: the portal where there is one, else GTK's own
// dialog), shared by the pages' dialog plugin and the local files bridge.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cv::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileChooserSpec {
  enum class Kind { open, folder, save } kind = Kind::open;
  std::string title;
  std::string parent_label;   // the window it belongs to; "" for none
  bool multiple = false;      // open only
  std::vector<FileFilter> filters;
  std::string default_path;   // a folder opens there; a file is preselected (open) or proposed (save)
  std::optional<std::string> suggested_name;  // save: the proposed name
};

// The chosen paths, or none when the user cancelled.
using FileChooserDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows the chooser without a nested loop and calls `done` exactly once, on the main thread, from
// its response. Main thread only.
void show_file_chooser(const FileChooserSpec& spec, FileChooserDone done);

}  // namespace cv::platform
