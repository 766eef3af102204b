#include "cv/local_files/gtk_dialogs.hpp"

#include <optional>
#include <string>
#include <vector>

#include "cv/core/shell.hpp"
#include "cv/platform/file_chooser.hpp"

namespace cv::local_files {
namespace {

// Shown on the main thread through cv::shell::post_main; a request that never runs (the loop has
// ended) is dropped with its callback uncalled.
void request(cv::platform::FileChooserSpec spec, DialogCallback done) {
  cv::shell::post_main([spec = std::move(spec), done = std::move(done)] {
    try {
      cv::platform::show_file_chooser(spec, [done](std::optional<std::vector<std::string>> paths) {
        std::optional<std::string> chosen;
        if (paths && !paths->empty()) chosen = paths->front();
        if (done) done(std::move(chosen));
      });
    } catch (...) {
    }
  });
}

}  // namespace

void GtkDialogs::pick_folder(DialogCallback done) {
  cv::platform::FileChooserSpec spec;
  spec.kind = cv::platform::FileChooserSpec::Kind::folder;
  request(std::move(spec), std::move(done));
}

void GtkDialogs::save_file(const std::string& suggested_name, DialogCallback done) {
  cv::platform::FileChooserSpec spec;
  spec.kind = cv::platform::FileChooserSpec::Kind::save;
  spec.suggested_name = suggested_name;
  request(std::move(spec), std::move(done));
}

}  // namespace cv::local_files
