// Answering page calls: each call gets exactly one answer, handed back on the main thread as a
// script value of the calling page.
#include "cv/core/bridge_message.hpp"
#include "cv/platform/bridge_values.hpp"
#include "bridge.hpp"

namespace cv::platform {
namespace {

std::atomic<std::size_t> g_values_alive{0};

void value_gone(gpointer, GObject*) { g_values_alive.fetch_sub(1, std::memory_order_relaxed); }

// Every value the bridge hands a page is made here, so that each one is counted until it is gone.
JSCValue* page_value(JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  g_values_alive.fetch_add(1, std::memory_order_relaxed);
  g_object_weak_ref(G_OBJECT(value), value_gone, nullptr);
  return value;
}

}  // namespace

std::size_t bridge_values_alive() { return g_values_alive.load(std::memory_order_relaxed); }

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
