#pragma once
#include "cv/local_files/dialogs.hpp"

namespace cv::local_files {

// The desktop's file choosers (GtkFileChooserNative: the portal where there is one, else GTK's own
// dialog). Requests may come from any thread; each dialog is built and shown on the main thread
// through cv::shell::post_main and answers through its callback there. Once the main loop has
// ended, requests are dropped and their callbacks with them.
class GtkDialogs final : public Dialogs {
 public:
  void pick_folder(DialogCallback done) override;
  void save_file(const std::string& suggested_name, DialogCallback done) override;
};

}  // namespace cv::local_files
