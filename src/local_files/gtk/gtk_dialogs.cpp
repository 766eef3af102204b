#include "cv/local_files/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "cv/core/shell.hpp"

namespace cv::local_files {
namespace {

struct Request {
  GtkFileChooserAction action;
  std::optional<std::string> suggested_name;
  DialogCallback done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Request> req(static_cast<Request*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (filename) chosen = std::string(filename);
  }
  try {
    if (req->done) req->done(std::move(chosen));
  } catch (...) {
    // The callback only hands the answer over; nothing to do if it failed.
  }
  req.reset();
  g_object_unref(dialog);
}

void show(std::unique_ptr<Request> req) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, req->action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (req->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, req->suggested_name ? req->suggested_name->c_str() : "");
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), req.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void request(std::unique_ptr<Request> req) {
  // shared_ptr so the posted function stays copyable; a request that never runs is dropped with it,
  // and its callback uncalled.
  auto held = std::make_shared<std::unique_ptr<Request>>(std::move(req));
  cv::shell::post_main([held] {
    try {
      if (*held) show(std::move(*held));
    } catch (...) {
    }
  });
}

}  // namespace

void GtkDialogs::pick_folder(DialogCallback done) {
  request(std::make_unique<Request>(Request{GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::nullopt, std::move(done)}));
}

void GtkDialogs::save_file(const std::string& suggested_name, DialogCallback done) {
  request(std::make_unique<Request>(Request{GTK_FILE_CHOOSER_ACTION_SAVE, suggested_name, std::move(done)}));
}

}  // namespace cv::local_files
