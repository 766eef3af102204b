// The command bridge of a window: the native side of the page's core.invoke and of events. Here a
// window's page is hooked up (handlers, scripts) and a message is heard or refused; the work is
// done by the parts listed in bridge.hpp.
#include <cstring>

#include "bridge.hpp"

namespace cv::platform {

gboolean hear(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
              const ReadMessage& read) {
  bool call_made = false;  // from then on the call answers for itself, whatever fails
  try {
    WindowRecord* record = find_record_by_content(content);
    // Only the relay of an own-origin page can send here; anything else gets no answer.
    const char* uri = record ? webkit_web_view_get_uri(record->view) : nullptr;
    if (!record || !uri || !is_own_origin(uri) || !jsc_value_is_string(value) || !record->bridge_queue) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    // Only taking the text out of the script value needs this thread; the text moves on uncopied.
    RequestText text(jsc_value_to_string(value));
    std::optional<BridgeQueue::Job> job = read(*record, text);
    if (!job) return TRUE;
    job->call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
    call_made = true;
    submit(*record, std::move(*job));
  } catch (...) {
    if (!call_made) webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

namespace {

// A whole request in one message.
gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  return hear(content, value, reply, [](WindowRecord&, RequestText& text) {
    BridgeQueue::Job job;
    job.size = text ? std::strlen(text.get()) : 0;
    job.text = std::move(text);
    return std::optional<BridgeQueue::Job>(std::move(job));
  });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  WindowRecord* record = find_record_by_content(webkit_web_view_get_user_content_manager(view));
  if (record) drop_partial_calls(*record);
}

}  // namespace

void attach_bridge(WindowRecord& record) {
  record.bridge_queue = std::make_shared<BridgeQueue>();
  record.bridge_queue->window_id = record.id;
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content, kBridgeHandler, kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(record.content, signal.c_str(), G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content, kBridgePieceHandler,
                                                                         kBridgeWorld);
  signal = std::string("script-message-with-reply-received::") + kBridgePieceHandler;
  g_signal_connect(record.content, signal.c_str(), G_CALLBACK(on_piece), nullptr);
  g_signal_connect(record.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

void install_user_scripts(WindowRecord& record) {
  webkit_user_content_manager_remove_all_scripts(record.content);
  auto add = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record.content, script);
    webkit_user_script_unref(script);
  };
  add(relay_script(), kBridgeWorld);
  for (const std::string& source : app_state()->page_scripts) add(source, nullptr);
  if (!record.init_script.empty()) add(guarded_init_script(record.init_script), nullptr);
}

}  // namespace cv::platform
