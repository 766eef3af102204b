// Answering page calls: each call gets exactly one answer, handed back on the main thread as a
// script value of the calling page.
#include "cv/core/bridge_message.hpp"
#include "bridge.hpp"

namespace cv::platform {
namespace {

// Every value the bridge hands a page is made here.
JSCValue* page_value(JSCContext* context, const std::string& text) { return jsc_value_new_string(context, text.c_str()); }

}  // namespace

void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  g_autoptr(JSCValue) answer = page_value(context, text);
  webkit_script_message_reply_return_value(reply, answer);
}

PendingCall::PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingCall::~PendingCall() {
  // Every path answers; this only guards against a handler that lost its responder.
  if (!answered_.exchange(true)) send(bridge_answer(false, "the command ended without an answer", id_));
}

void PendingCall::answer(const Reply& reply) {
  if (answered_.exchange(true)) return;
  send(reply.ok ? bridge_answer(true, reply.value, id_) : bridge_answer(false, reply.error, id_));
}

void PendingCall::send(std::string text) {
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  reply_ = nullptr;
  context_ = nullptr;
  auto deliver = [reply, context, text = std::move(text)] {
    JSCValue* value = page_value(context, text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  if (is_main_thread()) {
    deliver();
  } else {
    // After the loop has ended the process is leaving; the reply is left to the exit.
    post_main_impl(deliver);
  }
}

}  // namespace cv::platform
