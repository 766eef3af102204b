// What the top frame of a window may show: only the own origin; web links go to the desktop's browser.
#include "internal.hpp"

namespace cv::platform {
namespace {

bool is_web_link(const std::string& uri) {
  return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
}

bool frame_may_show(const std::string& uri) {
  return uri == "about:srcdoc" || uri.rfind("data:", 0) == 0 || uri.rfind("blob:", 0) == 0;
}

// Only the own origin may be shown in the top frame; web links go to the desktop's browser.
// A navigation request does not tell whether it is for the top frame or an iframe, so a clicked
// web link opens outside at once, and any other foreign load is stopped at its response when it
// is the top frame's (iframes may show what they like: they never get the bridge).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (raw && is_own_origin(raw)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (is_web_link(uri)) open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_origin(uri)) return FALSE;
  if (is_web_link(uri)) {
    if (webkit_navigation_action_is_user_gesture(action) &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      open_external(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // Frames may hold inline documents; in the top frame data: and blob: stop at their response and
  // about:srcdoc is sent back by the commit check. Everything else (about:blank, file:, other
  // schemes) has no business in either and would leave the top frame without the bridge.
  if (frame_may_show(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A failed load keeps the document that was shown instead of replacing it with an error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void follow_navigation_policy(WebKitWebView* view, gpointer key) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), key);
  g_signal_connect(view, "create", G_CALLBACK(on_create), key);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), key);
}

void keep_own_document(WindowRecord& record) {
  const char* committed = webkit_web_view_get_uri(record.view);
  if (committed && is_own_origin(committed)) {
    record.last_own_uri = committed;
    return;
  }
  // A foreign document got into the top frame by a way no policy decision covers (such as
  // about:srcdoc): show our page again rather than leave the window without its bridge.
  std::uint64_t id = record.id;
  std::string back = record.last_own_uri.empty() ? std::string(kOrigin) : record.last_own_uri;
  post_main_impl([id, back] {
    if (auto* r = find_record(id)) webkit_web_view_load_uri(r->view, back.c_str());
  });
}

}  // namespace cv::platform
