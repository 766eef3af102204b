#pragma once
#include <functional>
#include <optional>
#include <string>

namespace cv::local_files {

// Receives the chosen path's bytes, or none when the user cancelled.
using DialogCallback = std::function<void(std::optional<std::string> path)>;

// The native file dialogs. Each request returns at once; `done` is called at most once, on any
// thread, when the dialog closes. A dialog that cannot be shown drops `done` uncalled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void pick_folder(DialogCallback done) = 0;
  // Asks before an existing file is replaced.
  virtual void save_file(const std::string& suggested_name, DialogCallback done) = 0;
};

}  // namespace cv::local_files
