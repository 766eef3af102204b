// The web process side of the page request guard: every request a page of
// ours starts (fetches, event streams, redirects, those begun before a change
// included) passes `send-request`, and one that may not leave is cancelled
// there, before anything is sent. The shell tells each web process the current
// port and its trusted owners at start and after each change.
#include <glib.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>

#include "cv/page_requests/guard.hpp"
#include "cv/service/listeners.hpp"

namespace {

using cv::page_requests::PageAccess;

// Signals come on the web process's main thread only.
PageAccess g_access;

// None when the access is malformed: then nothing local may leave.
PageAccess read_access(GVariant* value) {
  PageAccess access;
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE(cv::page_requests::kAccessType))) return access;
  guint16 port = 0;
  GVariantIter* owners = nullptr;
  g_variant_get(value, "(qau)", &port, &owners);
  guint32 uid = 0;
  while (g_variant_iter_next(owners, "u", &uid)) access.owners.push_back(uid);
  g_variant_iter_free(owners);
  access.port = port;
  return access;
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  // TRUE cancels the request: the page sees a network error.
  return cv::page_requests::may_leave(uri, g_access, cv::service::read_listener_owners) ? FALSE : TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, cv::page_requests::kAccessMessage) != 0) return FALSE;
  g_access = read_access(webkit_user_message_get_parameters(message));
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
  g_access = read_access(data);
  if (!cv::service::proc_net_readable()) {
    std::fprintf(stderr, "page request guard: /proc/net/tcp cannot be read; no local request will leave\n");
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
}
