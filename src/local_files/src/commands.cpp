/*
 * Binds the local-file commands to the dispatcher. Each handler pulls its arguments and calls the
 * picker, scan or read code. It turns the outcome into a reply: none becomes a null success, and a
 * Failure becomes a failure reply carrying its text.
 */
#include "cv/local_files/commands.hpp"

#include "cv/local_files/pickers.hpp"
#include "cv/local_files/scan.hpp"

namespace cv {
namespace {

Reply optional_text(const std::optional<std::string>& text) {
  return text ? Reply::success(*text) : Reply::success(nullptr);
}

}  // namespace

void register_local_files_commands(Dispatcher& dispatcher, local_files::Dialogs& dialogs,
                                   std::function<void(const std::string&)> set_workspace) {
  using namespace local_files;
  // The handlers keep only this pointer, so `dialogs` must outlive every handler call.
  Dialogs* d = &dialogs;
  // set_workspace is moved into the handler, which reuses it on every call.
  dispatcher.add("pick_folder", RunOn::async, [d, set_workspace = std::move(set_workspace)](const Invocation&) {
    return optional_text(pick_folder(*d, set_workspace));
  });
  dispatcher.add("pick_folder_path", RunOn::async,
                 [d](const Invocation&) { return optional_text(pick_folder_path(*d)); });
  dispatcher.add("save_download_file", RunOn::async, [d](const Invocation& inv) {
    auto name = arg<std::string>(inv, "name");
    auto base64 = arg<std::string>(inv, "base64");
    auto saved = save_download_file(*d, name, base64);
    // The Failure text reaches the page unchanged; a cancel is not a failure and answers null.
    if (auto* f = std::get_if<Failure>(&saved)) return Reply::failure(f->text);
    return optional_text(std::get<std::optional<std::string>>(saved));
  });
  // Linux gives the console no file paths from the clipboard.
  dispatcher.add("clipboard_paths", RunOn::async, [](const Invocation&) { return Reply::success(Json::array()); });
  dispatcher.add("scan_local_paths", RunOn::async, [](const Invocation& inv) {
    auto paths = arg<std::vector<std::string>>(inv, "paths");
    // Scans fill the process-wide allowlist, so read_local_file from any window can read the
    // listed files until their entries expire.
    return Reply::success(to_json(scan(paths)));
  });
  dispatcher.add("read_local_file", RunOn::async, [](const Invocation& inv) {
    auto read = read_base64(arg<std::string>(inv, "path"));
    if (auto* f = std::get_if<Failure>(&read)) return Reply::failure(f->text);
    return Reply::success(std::move(std::get<std::string>(read)));
  });
}

}  // namespace cv
