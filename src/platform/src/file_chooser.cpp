/*
 * Builds a native GTK open, save or folder chooser from a FileChooserSpec and reports the chosen
 * paths to one callback. The response handler's data is a heap Pending, freed by free_pending when
 * the handler is disconnected, for example when the chooser is finalised. On a response, Pending
 * answers with the paths (or nullopt when not accepted), then the unref finalises the chooser.
 * free_pending's own answer is then ignored because of the answered flag, and the Pending is
 * deleted.
 */
#include "cv/platform/file_chooser.hpp"

#include <filesystem>

#include "internal.hpp"

namespace cv::platform {
namespace {

struct Pending {
  FileChooserDone done;
  bool answered = false;

  // Makes sure done runs at most once, whether the response or free_pending comes first.
  void answer(std::optional<std::vector<std::string>> paths) {
    if (answered) return;
    answered = true;
    try {
      if (done) done(std::move(paths));
    } catch (...) {
      // The callback only hands the answer over; nothing is left to do if it failed.
    }
  }
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->answer(std::nullopt);
  } else {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    // The list owns its strings; each one is copied before g_slist_free_full frees them.
    for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
    pending->answer(std::move(paths));
  }
  // The chooser owned itself until it answered; the handler's data goes with it.
  g_object_unref(native);
}

// Only reached without a response (the chooser finalised otherwise): still one answer.
void free_pending(gpointer data, GClosure*) {
  auto* pending = static_cast<Pending*>(data);
  pending->answer(std::nullopt);
  delete pending;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // For example, extensions {"png", "jpg"} become patterns "*.png" and "*.jpg".
    for (const std::string& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::path p(path);
  // With an error_code, a missing or unreadable path counts as not a directory instead of
  // throwing.
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (save) {
    // For example, saving to "/tmp/out.txt" opens "/tmp" with "out.txt" as the name, replacing any
    // suggested name set earlier.
    if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

}  // namespace

void show_file_chooser(const FileChooserSpec& spec, FileChooserDone done) {
  using Kind = FileChooserSpec::Kind;
  const bool save = spec.kind == Kind::save;
  GtkFileChooserAction action = save                    ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : spec.kind == Kind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  // A label with no matching window leaves the chooser without a parent and not modal.
  WindowRecord* parent = spec.parent_label.empty() ? nullptr : find_record_by_label(spec.parent_label);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(spec.title.empty() ? nullptr : spec.title.c_str(),
                                                             parent ? parent->window : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Multiple selection only applies to open; save and folder always get a single selection.
  gtk_file_chooser_set_select_multiple(chooser, spec.kind == Kind::open && spec.multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (spec.suggested_name) gtk_file_chooser_set_current_name(chooser, spec.suggested_name->c_str());
  }
  add_filters(chooser, spec.filters);
  apply_default_path(chooser, spec.default_path, save);
  if (parent) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect_data(native, "response", G_CALLBACK(on_response), new Pending{std::move(done)}, free_pending,
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace cv::platform
