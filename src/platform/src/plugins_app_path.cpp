// The "app" plugin (what the application is) and the "path" plugin (path helpers on text only,
// POSIX rules; only resolve_directory and resolve look outside, at the user's folders and the
// working directory).
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "cv/platform/path_rules.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

using path_rules::dirname;
using path_rules::extname;
using path_rules::join;
using path_rules::last_component;
using path_rules::normalize;
using path_rules::resolve;

// Wraps a JSON value as a success reply; the plain-value handlers below return it so their lambdas
// yield std::optional<Reply>.
std::optional<Reply> value(Json v) { return Reply::success(std::move(v)); }

// --- app ---

std::string toolkit_version() {
  // Reads the WebKit version at run time and joins the three parts with dots; for example 2, 44
  // and 1 give "2.44.1".
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// --- path ---

std::string cwd() {
  // g_autofree releases the GLib string when the function returns; a null result falls back to "/"
  // so resolve always has an absolute base.
  g_autofree char* dir = g_get_current_dir();
  return dir ? dir : "/";
}

// The base folders the pages may ask for by name; the app* ones add the identifier.
std::optional<std::string> base_directory(const std::string& name) {
  // GLib gives null for a special folder the user has not configured; that becomes nullopt, which
  // resolve_directory reports as not known on this system.
  auto special = [](GUserDirectory d) -> std::optional<std::string> {
    const char* dir = g_get_user_special_dir(d);
    if (!dir) return std::nullopt;
    return std::string(dir);
  };
  // Names that do not need the identifier are answered before the empty check below, so only the
  // app* names fail when no identifier is set.
  const std::string& id = app_state()->options.identifier;
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "resource") {
    auto dir = resource_dir();
    if (!dir) return std::nullopt;
    return dir->string();
  }
  if (id.empty()) return std::nullopt;
  // The app* folders append the identifier to a GLib base; for example, config dir
  // "/home/u/.config" and identifier "org.x" give "/home/u/.config/org.x", and appLog adds "/logs"
  // under the data folder.
  if (name == "appConfig") return std::string(g_get_user_config_dir()) + "/" + id;
  if (name == "appData" || name == "appLocalData") return std::string(g_get_user_data_dir()) + "/" + id;
  if (name == "appCache") return std::string(g_get_user_cache_dir()) + "/" + id;
  if (name == "appLog") return std::string(g_get_user_data_dir()) + "/" + id + "/logs";
  return std::nullopt;
}

// A page decides how long its arguments are: one longer than any path is refused before it is
// copied or split, so such a call costs the main thread no more than reading it did.
void check_bounds(const PluginCall& call, std::string_view key, bool list) {
  // A missing key is left alone here; the argument read that follows decides what a missing
  // argument means.
  auto it = call.inv.args.find(std::string(key));
  if (it == call.inv.args.end()) return;
  std::optional<std::string> refused = list ? path_rules::check_paths(*it, key, call.inv.command)
                                            : path_rules::check_path(*it, key, call.inv.command);
  // The refusal text is thrown as an ArgError, so the caller gets it as the call's error before
  // any copy is made.
  if (refused) throw ArgError(*refused);
}

// The bound check comes first so an oversized string is refused before arg copies it.
std::string path_arg(const PluginCall& call) {
  check_bounds(call, "path", false);
  return arg<std::string>(call.inv, "path");
}

std::vector<std::string> paths_arg(const PluginCall& call) {
  check_bounds(call, "paths", true);
  return arg<std::vector<std::string>>(call.inv, "paths");
}

}  // namespace

void add_app_plugin(PluginTable& table) {
  // operator[] creates the "app" command map if it does not exist yet, then fills it in place.
  PluginCommands& c = table["app"];
  c["name"] = [](PluginCall&) { return value(app_state()->options.app_name); };
  c["version"] = [](PluginCall&) { return value(app_state()->options.version); };
  c["identifier"] = [](PluginCall&) { return value(app_state()->options.identifier); };
  c["toolkit_version"] = [](PluginCall&) { return value(toolkit_version()); };
  c["bundle_type"] = [](PluginCall&) {
    const std::string& kind = app_state()->options.bundle_type;
    // An empty bundle type is answered as JSON null, not as an empty string.
    return value(kind.empty() ? Json(nullptr) : Json(kind));
  };
  c["supports_multiple_windows"] = [](PluginCall&) { return value(true); };
  // The pages hear application events through event|listen; these exist for callers that
  // register anyway.
  c["register_listener"] = [](PluginCall&) { return value(nullptr); };
  c["remove_listener"] = [](PluginCall&) { return value(nullptr); };
}

void add_path_plugin(PluginTable& table) {
  PluginCommands& c = table["path"];
  c["normalize"] = [](PluginCall& call) { return value(normalize(path_arg(call))); };
  c["join"] = [](PluginCall& call) { return value(join(paths_arg(call))); };
  // Relative pieces are resolved against the process's current working directory, which is read
  // fresh on every call.
  c["resolve"] = [](PluginCall& call) { return value(resolve(paths_arg(call), cwd())); };
  c["is_absolute"] = [](PluginCall& call) {
    std::string p = path_arg(call);
    // This is a text test only: an empty path counts as relative, and any path starting with '/'
    // counts as absolute.
    return value(!p.empty() && p.front() == '/');
  };
  c["dirname"] = [](PluginCall& call) { return value(dirname(path_arg(call))); };
  c["basename"] = [](PluginCall& call) -> std::optional<Reply> {
    std::string p = path_arg(call);
    std::optional<std::string> name = last_component(p);
    // A path without a last component gets a failure reply rather than a thrown error.
    if (!name) return Reply::failure("the path `" + p + "` has no base name");
    std::optional<std::string> ext = opt_string(call.inv, "ext");
    // The suffix is stripped only when the name is strictly longer than it; with ext ".txt",
    // "a.txt" gives "a", but ".txt" stays ".txt". An empty ext is ignored.
    if (ext && !ext->empty() && name->size() > ext->size() && name->ends_with(*ext))
      name->resize(name->size() - ext->size());
    return Reply::success(*name);
  };
  c["extname"] = [](PluginCall& call) -> std::optional<Reply> {
    std::string p = path_arg(call);
    std::optional<std::string> ext = extname(p);
    if (!ext) return Reply::failure("the path `" + p + "` has no extension");
    return Reply::success(*ext);
  };
  c["resolve_directory"] = [](PluginCall& call) -> std::optional<Reply> {
    std::string name = arg<std::string>(call.inv, "directory");
    // This list must match the names base_directory handles; it separates an unknown name from a
    // known one that this system lacks.
    static const char* const known[] = {"home", "config", "data", "localData", "cache", "runtime", "temp",
                                        "desktop", "document", "download", "picture", "audio", "video",
                                        "resource", "appConfig", "appData", "appLocalData", "appCache", "appLog"};
    if (std::find(std::begin(known), std::end(known), name) == std::end(known))
      return Reply::failure("unknown directory `" + name + "`");
    std::optional<std::string> base = base_directory(name);
    if (!base) return Reply::failure("the directory `" + name + "` is not known on this system");
    // The optional "path" is bounds-checked only after the directory name has been accepted.
    check_bounds(call, "path", false);
    std::optional<std::string> rest = opt_string(call.inv, "path");
    // A non-empty path is joined onto the base; otherwise the base alone is normalized.
    return Reply::success(rest && !rest->empty() ? join({*base, *rest}) : normalize(*base));
  };
}

}  // namespace cv::platform
