/*
 * Shows a native GTK chooser that picks a folder or names a file to save, and hands the chosen
 * path, or nullopt on cancel, to a callback. A request may come from any thread and is moved to
 * the main thread before the dialog is built. The response handler takes over the heap-held
 * Request and frees it, releases the dialog, then calls the callback and swallows any exception it
 * throws.
 */
#include "cv/platform/dialog.hpp"

#include <memory>

#include "internal.hpp"

namespace cv::platform {
namespace {

struct Request {
  DialogCallback callback;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  // Releases the reference from gtk_file_chooser_native_new; the filename has already been copied
  // out.
  g_object_unref(dialog);
  try {
    if (request->callback) request->callback(std::move(chosen));
  } catch (...) {
  }
}

void show(GtkFileChooserAction action, std::optional<std::string> suggested, DialogCallback callback) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  // If the dialog cannot be created, no Request exists, so the callback is never called.
  if (!dialog) return;
  if (suggested) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested->c_str());
    // Only save_file passes a suggested name, so only saves ask before overwriting.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Request{std::move(callback)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void request(GtkFileChooserAction action, std::optional<std::string> suggested, DialogCallback callback) {
  if (app_state() == nullptr) return;  // no dialog can be shown: the callback is dropped uncalled
  auto run = [action, suggested = std::move(suggested), callback = std::move(callback)]() mutable {
    show(action, std::move(suggested), std::move(callback));
  };
  if (is_main_thread())
    run();
  else
    post_main_impl(std::move(run));
}

}  // namespace

void pick_folder(DialogCallback callback) { request(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::nullopt, std::move(callback)); }

void save_file(const std::string& suggested_name, DialogCallback callback) {
  request(GTK_FILE_CHOOSER_ACTION_SAVE, suggested_name, std::move(callback));
}

}  // namespace cv::platform
