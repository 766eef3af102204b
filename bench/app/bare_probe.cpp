// The floor of the start-up and memory benchmarks: the least a GTK 3 +
// WebKitGTK program does to show pages of its own. One shared web context
// with a persistent data folder and the same cache model the shell uses, a
// custom scheme serving one small page per view, and N top-level windows with
// one web view each (the first as large as the shell's console window, the
// others as small as its task ball). No bridge, no scripts, no tray.
//
// Usage: cv_bench_bare_probe <data dir> [views]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>probe</title>"
    "<style>body{font:16px sans-serif;margin:2em;background:#f6f7f9;color:#222}</style></head>"
    "<body><h1>probe</h1><p>One page from the probe scheme.</p></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::char_traits<char>::length(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data dir> [views]\n", argv[0]);
    return 2;
  }
  int views = argc > 2 ? std::atoi(argv[2]) : 1;
  if (views < 1) views = 1;
  gtk_init(&argc, &argv);

  std::string data = argv[1];
  std::string cache = data + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "probe", serve, nullptr, nullptr);

  for (int i = 0; i < views; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string title = "probe " + std::to_string(i);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    if (i == 0) {
      gtk_window_set_default_size(GTK_WINDOW(window), 1360, 900);
    } else {
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
      gtk_widget_set_size_request(window, 48, 48);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    std::string uri = "probe://localhost/" + std::to_string(i);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    gtk_widget_show(window);
  }
  gtk_main();
  return 0;
}
