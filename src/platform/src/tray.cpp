/*
 * Builds a system tray icon with a GTK menu through an indicator library that is loaded at run
 * time. create_tray must run on the main thread: it builds one menu item per spec entry, keyed by
 * id, checks that the icon bytes decode as an image, and writes the PNG into a per-process folder
 * in the user's runtime directory, because indicators take icons by file path. Clicks and
 * activate() both pass through on_activate to the spec's on_menu callback. Folders left by dead
 * processes are swept before each store, and remove_tray_icon_files deletes this process's folder
 * from whichever thread runs it.
 */
#include "cv/platform/tray.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "internal.hpp"

namespace cv::platform {
namespace {

// The few entry points of the indicator library we use; its objects are opaque to us.
struct IndicatorApi {
  // Returns the opaque indicator for an id, an icon file path and a category.
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  // The file name that loaded successfully, used only in error text.
  std::string library;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
// Tried in this order; the first one that opens and has every required entry point wins.
constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                               "libayatana-appindicator3.so", "libappindicator3.so"};

// Loaded once; none when no indicator library is installed.
const IndicatorApi* indicator_api() {
  // The lambda runs once, on first use, under C++'s guarantee for static locals; later calls reuse
  // its answer, including a failed one.
  static std::optional<IndicatorApi> api = []() -> std::optional<IndicatorApi> {
    for (const char* name : kIndicatorLibraries) {
      void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      IndicatorApi a;
      a.create = reinterpret_cast<decltype(a.create)>(dlsym(handle, "app_indicator_new"));
      a.set_status = reinterpret_cast<decltype(a.set_status)>(dlsym(handle, "app_indicator_set_status"));
      a.set_menu = reinterpret_cast<decltype(a.set_menu)>(dlsym(handle, "app_indicator_set_menu"));
      a.set_icon_full = reinterpret_cast<decltype(a.set_icon_full)>(dlsym(handle, "app_indicator_set_icon_full"));
      a.set_title = reinterpret_cast<decltype(a.set_title)>(dlsym(handle, "app_indicator_set_title"));
      a.library = name;
      // set_title is optional, but the other four are required; a library lacking any of them is
      // closed and the next name is tried, while the chosen library is never closed, so these
      // pointers stay valid.
      if (a.create && a.set_status && a.set_menu && a.set_icon_full) return a;
      dlclose(handle);
    }
    return std::nullopt;
  }();
  return api ? &*api : nullptr;
}

class GtkTray : public Tray {
 public:
  // Both indicator_ and menu_ hold one reference each (the menu's floating reference was sunk in
  // create_tray), which is dropped here.
  ~GtkTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }

  // Empty for an unknown id or for an item that is not a check item.
  std::optional<bool> checked(const std::string& id) const override {
    auto it = items_.find(id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return std::nullopt;
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second)) != 0;
  }

  Status set_checked(const std::string& id, bool value) override {
    auto it = items_.find(id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return Status::fail("no check item `" + id + "`");
    // Setting the tick must not look like a click.
    g_signal_handlers_block_by_func(it->second, reinterpret_cast<gpointer>(&GtkTray::on_activate), this);
    // The tick changes with the on_activate handler blocked for this tray only, so on_menu_ is not
    // called.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), value);
    g_signal_handlers_unblock_by_func(it->second, reinterpret_cast<gpointer>(&GtkTray::on_activate), this);
    return ok_status();
  }

  bool has_indicator() const override { return indicator_ != nullptr; }

  // Unlike set_checked, this emits a real activate signal, so on_activate runs and on_menu_ is
  // called exactly as for a click.
  Status activate(const std::string& id) override {
    auto it = items_.find(id);
    if (it == items_.end()) return Status::fail("no menu item `" + id + "`");
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return ok_status();
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    // The id is the copy attached to the widget in create_tray; it lives as long as the widget
    // does.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "cv-tray-id"));
    if (!id || !tray->on_menu_) return;
    // Exceptions must not unwind through GTK's C signal frames, so any exception is dropped.
    try {
      tray->on_menu_(id);
    } catch (...) {
    }
  }

  // Without a tray host the indicator library shows the icon through the older XEmbed tray when
  // the screen has one; only when neither is there is the icon really missing.
  static void on_connection(GObject*, gboolean connected, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    if (connected || !tray->log_ || xembed_tray_present()) return;
    tray->log_("tray: no tray host is answering; the icon is not shown");
  }

  GtkWidget* menu_ = nullptr;
  void* indicator_ = nullptr;
  // Keys are unique menu ids; the widgets are owned by menu_, so this map holds no references of
  // its own.
  std::map<std::string, GtkWidget*> items_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(const std::string&)> log_;
};

// Lists every name tried, for example "tray icon: no indicator library found (tried a, b, c, d)".
std::string no_library_text() {
  std::string text = "tray icon: no indicator library found (tried";
  const char* sep = " ";
  for (const char* name : kIndicatorLibraries) {
    text += sep;
    text += name;
    sep = ", ";
  }
  return text + ")";
}

// The folder of the stored icon, once made; removed at exit. Set on the main thread, read by
// whichever thread runs the exit.
std::mutex g_icon_dir_mutex;
std::optional<std::filesystem::path> g_icon_dir;

// Folders are named prefix plus process id, such as "corvane-tray-1234"; folder_pid reads that
// name back.
constexpr std::string_view kIconDirPrefix = "corvane-tray-";

// Indicators take icons by file name, so the image is stored in the user's runtime folder.
Result<std::string> store_icon(const std::string& id, const std::vector<std::uint8_t>& png) {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) /
                              (std::string(kIconDirPrefix) + std::to_string(getpid()));
  // The folder is private to the user (0700).
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return Result<std::string>::fail("cannot create " + dir.string());
  {
    std::lock_guard lock(g_icon_dir_mutex);
    // Recorded before the write, so a failed write still leaves a folder that
    // remove_tray_icon_files can clean up.
    g_icon_dir = dir;
  }
  // An empty id gives "tray.png".
  std::filesystem::path file = dir / ((id.empty() ? std::string("tray") : id) + ".png");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();
  // Checked after close, so a failed write or a failed flush both count as failure.
  if (!out) return Result<std::string>::fail("cannot write " + file.string());
  return file.string();
}

// The process id a tray folder's name holds; none for any other name.
std::optional<pid_t> folder_pid(const std::string& name) {
  if (name.rfind(kIconDirPrefix, 0) != 0) return std::nullopt;
  std::string digits = name.substr(kIconDirPrefix.size());
  // At most nine digits keeps the value below 10^9, so it fits in pid_t and stol cannot overflow;
  // "corvane-tray-12a" and "corvane-tray-" give none.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  pid_t pid = static_cast<pid_t>(std::stol(digits));
  // Leading zeros are accepted ("corvane-tray-007" gives 7), but a value of zero gives none.
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// A shell that was killed outright left its icon folder behind. Only folders of processes that no
// longer exist go: a running one (even if its id was reused) keeps its folder.
void remove_stale_icon_folders() {
  std::error_code ec;
  std::filesystem::path runtime(g_get_user_runtime_dir());
  // If the runtime folder cannot be listed, ec is set and the loop simply does not run.
  for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
    std::string name = entry.path().filename();
    auto pid = folder_pid(name);
    if (!pid || *pid == getpid()) continue;
    struct stat st {};
    // lstat does not follow links, so only a real folder owned by this user is ever removed.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    // A folder is kept if signal 0 reaches the process, or if it fails for any reason except ESRCH
    // (EPERM, for example, means the process exists but belongs to someone else).
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// Feeds the bytes to a GdkPixbuf loader; success needs the write, the close and a produced pixbuf
// all to succeed.
Status check_image(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
  ok = ok && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  // On failure the loader is closed once more with errors ignored, so it is not unreffed while
  // still open.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  std::string text = error ? error->message : "not an image";
  g_clear_error(&error);
  g_object_unref(loader);
  return ok ? ok_status() : Status::fail(text);
}

}  // namespace

Result<std::shared_ptr<Tray>> create_tray(const TraySpec& spec) {
  using R = Result<std::shared_ptr<Tray>>;
  // Checked first, because every later step touches GTK.
  if (!is_main_thread()) return R::fail("the tray is built on the main thread");
  auto tray = std::make_shared<GtkTray>();
  tray->on_menu_ = spec.on_menu;
  tray->log_ = spec.log;

  tray->menu_ = gtk_menu_new();
  // Sinking the floating reference makes the tray the menu's owner, matching the unref in the
  // destructor.
  g_object_ref_sink(tray->menu_);
  for (const TrayMenuItem& item : spec.items) {
    // An invalid item makes the whole call fail; the partly built tray is dropped with its menu.
    if (item.id.empty()) return R::fail("tray menu item with an empty id");
    if (tray->items_.count(item.id)) return R::fail("tray menu item `" + item.id + "` given twice");
    GtkWidget* widget = item.check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) return R::fail("tray menu item `" + item.id + "` cannot be created");
    if (item.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    gtk_widget_set_sensitive(widget, item.enabled);
    // on_activate reads the id back from this key; the string is freed together with the widget.
    g_object_set_data_full(G_OBJECT(widget), "cv-tray-id", g_strdup(item.id.c_str()), g_free);
    // Each handler gets a raw pointer to the tray, so the tray must outlive its menu's signals.
    g_signal_connect(widget, "activate", G_CALLBACK(&GtkTray::on_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    gtk_widget_show(widget);
    tray->items_[item.id] = widget;
  }

  // The image is checked before the library is loaded or any file is written, so a bad icon leaves
  // nothing on disk.
  if (Status image = check_image(spec.icon_png); !image) return R::fail("tray icon image: " + image.error());

  // Without an indicator the user would have no way back to the windows, nor to quit.
  const IndicatorApi* api = indicator_api();
  if (!api) return R::fail(no_library_text());
  // Done before store_icon so that only folders of dead processes go and the folder about to be
  // made is never among them.
  remove_stale_icon_folders();
  auto icon = store_icon(spec.id, spec.icon_png);
  if (!icon) {
    // Undoes the folder store_icon may already have recorded.
    remove_tray_icon_files();
    return R::fail("tray icon image: " + icon.error());
  }
  void* indicator = api->create(spec.id.c_str(), icon.value().c_str(), kCategoryApplicationStatus);
  if (!indicator) {
    remove_tray_icon_files();
    return R::fail("tray icon: " + api->library + " could not create the indicator");
  }
  tray->indicator_ = indicator;
  api->set_icon_full(indicator, icon.value().c_str(), spec.tooltip.c_str());
  // Only called when the loaded library provides set_title.
  if (api->set_title) api->set_title(indicator, spec.tooltip.c_str());
  api->set_menu(indicator, GTK_MENU(tray->menu_));
  api->set_status(indicator, kStatusActive);
  // on_connection logs only when the host goes away and no XEmbed tray is present.
  g_signal_connect(G_OBJECT(indicator), "connection-changed", G_CALLBACK(&GtkTray::on_connection), tray.get());
  return std::shared_ptr<Tray>(tray);
}

// Swapping under the lock hands the folder to a single caller, and a second call finds nothing;
// the removal itself runs outside the lock with its errors ignored.
void remove_tray_icon_files() {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(g_icon_dir_mutex);
    dir.swap(g_icon_dir);
  }
  std::error_code ec;
  if (dir) std::filesystem::remove_all(*dir, ec);
}

}  // namespace cv::platform
