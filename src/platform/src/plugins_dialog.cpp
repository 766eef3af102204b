// The "dialog" plugin: message boxes and file choosers. They are shown without a nested loop:
// the call is answered from the dialog's response, so the main thread keeps serving other calls
// meanwhile.
#include <vector>

#include "cv/platform/file_chooser.hpp"
#include "cv/platform/path_rules.hpp"
#include "cv/platform/text_bounds.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

// Lives as long as the message dialog's response handler; a dialog destroyed without a response
// (its window went away) still answers: not confirmed.
struct Pending {
  Responder respond;
  bool answered = false;

  void answer(bool confirmed) {
    if (answered) return;
    answered = true;
    respond(Reply::success(confirmed));
  }
};

void free_pending(gpointer data, GClosure*) {
  auto* pending = static_cast<Pending*>(data);
  pending->answer(false);
  delete pending;
}

Json options_of(const Invocation& inv) {
  Json options = opt_arg_json(inv, "options");
  if (options.is_null()) return Json::object();
  if (!options.is_object())
    throw ArgError("invalid args `options` for command `" + inv.command + "`: " + invalid_type(options, "an object"));
  return options;
}

// A page picks the length of every text it hands over; GTK lays out what it is given on the main
// thread, so each text is cut to what a person reads before GTK sees it.
std::string text_option(const Json& options, const char* key, std::size_t max_chars = kMaxLabelChars) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return std::string();
  return shorten_for_reading(it->get_ref<const std::string&>(), max_chars);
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
  std::string text = text_arg_for_reading(call.inv, "message", kMaxMessageChars);
  Json options = options_of(call.inv);
  std::string ok = text_option(options, "okLabel");
  GtkWidget* dialog = gtk_message_dialog_new(call.caller.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(text_option(options, "kind")), GTK_BUTTONS_NONE, "%s",
                                             text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "OK" : ok.c_str(), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), text_option(options, "title").c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), new Pending{call.respond},
                        free_pending, GConnectFlags(0));
  gtk_widget_show(dialog);
  return std::nullopt;
}

// --- open and save ---

// More than a person picks from: refused before GTK builds a filter for each.
constexpr std::size_t kMaxFilters = 100;
constexpr std::size_t kMaxPatterns = 1000;

std::vector<FileFilter> filters_of(const PluginCall& call, const Json& options) {
  std::vector<FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return out;
  std::size_t patterns = 0;
  for (const Json& f : *it) {
    auto exts = f.is_object() ? f.find("extensions") : f.end();
    if (exts != f.end() && exts->is_array()) patterns += exts->size();
  }
  if (it->size() > kMaxFilters || patterns > kMaxPatterns)
    throw ArgError("invalid args `options` for command `" + call.inv.command + "`: " + std::to_string(it->size()) +
                   " filters with " + std::to_string(patterns) + " extensions are more than a file chooser offers (at most " +
                   std::to_string(kMaxFilters) + " filters, " + std::to_string(kMaxPatterns) + " extensions)");
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    FileFilter filter{text_option(f, "name"), {}};
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array())
      for (const Json& e : *exts)
        if (e.is_string()) filter.extensions.push_back(shorten_for_reading(e.get_ref<const std::string&>(), kMaxLabelChars));
    out.push_back(std::move(filter));
  }
  return out;
}

std::optional<Reply> show_chooser(PluginCall& call, bool save) {
  Json options = options_of(call.inv);
  FileChooserSpec spec;
  spec.kind = save ? FileChooserSpec::Kind::save
                   : flag_option(options, "directory") ? FileChooserSpec::Kind::folder : FileChooserSpec::Kind::open;
  spec.title = text_option(options, "title");
  spec.parent_label = call.caller.label;
  spec.multiple = flag_option(options, "multiple");
  spec.filters = filters_of(call, options);
  auto default_path = options.find("defaultPath");
  if (default_path != options.end()) {
    if (auto refused = path_rules::check_path(*default_path, "defaultPath", call.inv.command)) throw ArgError(*refused);
    if (default_path->is_string()) spec.default_path = default_path->get<std::string>();
  }
  bool multiple = spec.kind == FileChooserSpec::Kind::open && spec.multiple;
  show_file_chooser(spec, [respond = call.respond, multiple](std::optional<std::vector<std::string>> paths) {
    if (!paths) return respond(Reply::success(nullptr));
    if (multiple) return respond(Reply::success(Json(*paths)));
    respond(Reply::success(paths->empty() ? Json(nullptr) : Json(paths->front())));
  });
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
