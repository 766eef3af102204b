// The "dialog" plugin: message boxes and file choosers. They are shown without a nested loop:
// the call is answered from the dialog's response, so the main thread keeps serving other calls
// meanwhile.
#include <filesystem>

#include "plugins.hpp"

namespace cv::platform {
namespace {

// Lives as long as the dialog's response handler; a dialog destroyed without a response (its
// window went away) still answers, with `unanswered`.
struct Pending {
  Responder respond;
  Json unanswered;
  bool answered = false;

  void answer(Json value) {
    if (answered) return;
    answered = true;
    respond(Reply::success(std::move(value)));
  }
};

void free_pending(gpointer data, GClosure*) {
  auto* pending = static_cast<Pending*>(data);
  pending->answer(pending->unanswered);
  delete pending;
}

Json options_of(const Invocation& inv) {
  Json options = opt_arg_json(inv, "options");
  if (options.is_null()) return Json::object();
  if (!options.is_object())
    throw ArgError("invalid args `options` for command `" + inv.command + "`: " + invalid_type(options, "an object"));
  return options;
}

std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// --- message ---

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<Pending*>(data)->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

std::optional<Reply> show_message(PluginCall& call) {
  std::string text = arg<std::string>(call.inv, "message");
  Json options = options_of(call.inv);
  std::string ok = text_option(options, "okLabel");
  GtkWidget* dialog = gtk_message_dialog_new(call.caller.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(text_option(options, "kind")), GTK_BUTTONS_NONE, "%s",
                                             text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "OK" : ok.c_str(), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), text_option(options, "title").c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), new Pending{call.respond, false},
                        free_pending, GConnectFlags(0));
  gtk_widget_show(dialog);
  return std::nullopt;
}

// --- open and save ---

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = text_option(f, "name");
    gtk_file_filter_set_name(filter, name.c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array())
      for (const Json& e : *exts)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A folder opens the chooser there; a file path preselects it (open) or proposes its name (save).
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (save) {
    if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

struct ChooserPending : Pending {
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<ChooserPending*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->answer(nullptr);
    return;
  }
  Json paths = Json::array();
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
  for (GSList* n = names; n; n = n->next) paths.push_back(static_cast<const char*>(n->data));
  g_slist_free_full(names, g_free);
  if (pending->multiple) {
    pending->answer(paths);
  } else {
    pending->answer(paths.empty() ? Json(nullptr) : paths[0]);
  }
}

void free_chooser_pending(gpointer data, GClosure*) {
  auto* pending = static_cast<ChooserPending*>(data);
  pending->answer(nullptr);
  delete pending;
}

std::optional<Reply> show_chooser(PluginCall& call, bool save) {
  Json options = options_of(call.inv);
  bool directory = !save && flag_option(options, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_option(options, "title");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), call.caller.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  auto* pending = new ChooserPending{{call.respond, nullptr, false}, !save && flag_option(options, "multiple")};
  gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  apply_default_path(chooser, text_option(options, "defaultPath"), save);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect_data(native, "response", G_CALLBACK(on_chooser_response), pending, free_chooser_pending,
                        GConnectFlags(0));
  // The chooser owns itself until it answers; the response handler's data goes with it.
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint, gpointer) { g_object_unref(d); }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return std::nullopt;
}

}  // namespace

// The answers: message -> true when confirmed, false when closed otherwise; open -> null when
// cancelled, else the chosen path (a list of paths with "multiple"); save -> null or the path.
void add_dialog_plugin(PluginTable& table) {
  PluginCommands& c = table["dialog"];
  c["message"] = show_message;
  c["open"] = [](PluginCall& call) { return show_chooser(call, false); };
  c["save"] = [](PluginCall& call) { return show_chooser(call, true); };
}

}  // namespace cv::platform
