// The command bridge: the native side of the page's core.invoke and of events.
#include <jsc/jsc.h>

#include <atomic>
#include <memory>
#include <optional>

#include "cv/core/bridge_message.hpp"
#include "cv/core/dispatch.hpp"
#include "internal.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

// One page call waiting for its answer. Answered exactly once; the reply object is touched on
// the main thread only. A page that reloaded or closed meanwhile simply drops the answer.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context, std::optional<double> id)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), id_(id) {}

  ~PendingCall() {
    // Every path answers; this only guards against a handler that lost its responder.
    if (!answered_.exchange(true)) send(bridge_answer(false, "the command ended without an answer", id_));
  }

  void answer(const Reply& reply) {
    if (answered_.exchange(true)) return;
    send(reply.ok ? bridge_answer(true, reply.value, id_) : bridge_answer(false, reply.error, id_));
  }

 private:
  void send(std::string text) {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    reply_ = nullptr;
    context_ = nullptr;
    auto deliver = [reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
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

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::optional<double> id_;
  std::atomic<bool> answered_{false};
};

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void decide(std::uint64_t window_id, const std::string& cmd, Json args, std::shared_ptr<PendingCall> call) {
  WindowRecord* record = find_record(window_id);
  AppState* app = app_state();
  if (!record || !app) {
    call->answer(Reply::failure("window not found"));
    return;
  }
  const char* uri = webkit_web_view_get_uri(record->view);
  CallSource source{record->label, record->label, true, uri ? uri : ""};

  constexpr std::string_view prefix = "plugin:";
  if (cmd.rfind(prefix, 0) == 0) {
    bool granted = false;
    try {
      granted = app->grant_check && app->grant_check(cmd, source);
    } catch (...) {
      granted = false;
    }
    if (!granted) {
      call->answer(Reply::failure("Command " + cmd + " not allowed by ACL"));
      return;
    }
    std::string rest = cmd.substr(prefix.size());
    auto bar = rest.find('|');
    std::string plugin = rest.substr(0, bar);
    std::string command = bar == std::string::npos ? "" : rest.substr(bar + 1);
    command = command.substr(0, command.find('|'));
    try {
      // The plugins (plugins_*.cpp) answer now or, for dialogs, when the user has answered.
      if (!run_plugin(*record, plugin, command, args, [call](Reply reply) { call->answer(reply); }))
        call->answer(Reply::failure(not_found(command)));
    } catch (const std::exception& e) {
      call->answer(Reply::failure(e.what()));
    }
    return;
  }

  if (!app->dispatcher) {
    call->answer(Reply::failure(not_found(cmd)));
    return;
  }
  Invocation inv{cmd, std::move(args), record->label};
  bool handled = false;
  try {
    handled = app->dispatcher->dispatch(std::move(inv), [call](Reply reply) { call->answer(reply); });
  } catch (const std::exception& e) {
    call->answer(Reply::failure(e.what()));
    return;
  }
  if (!handled) call->answer(Reply::failure(not_found(cmd)));
}

gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  try {
    WindowRecord* record = find_record_by_content(content);
    // Only the relay of an own-origin page can send here; anything else gets no answer.
    const char* uri = record ? webkit_web_view_get_uri(record->view) : nullptr;
    if (!record || !uri || !is_own_origin(uri) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    g_autofree char* raw = jsc_value_to_string(value);
    BridgeRequest request = read_bridge_request(raw ? raw : "");
    auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value), request.id);
    // A request the shell cannot read is still a call: it gets its one answer, an error.
    if (!request.error.empty()) {
      call->answer(Reply::failure(request.error));
      return TRUE;
    }
    std::uint64_t id = record->id;
    // Decide outside WebKit's signal emission, so a command may reload or destroy its window.
    post_main_impl([id, cmd = std::move(request.cmd), args = std::move(request.args), call]() mutable {
      decide(id, cmd, std::move(args), std::move(call));
    });
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

}  // namespace

void attach_bridge(WindowRecord& record) {
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content, kBridgeHandler, kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(record.content, signal.c_str(), G_CALLBACK(on_message), nullptr);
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

void deliver_event(WindowRecord& record, const std::string& event, const std::string& envelope_json) {
  auto it = record.listeners.find(event);
  if (it == record.listeners.end() || it->second.empty()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "message", "s", envelope_json.c_str());
  GVariant* arguments = g_variant_dict_end(&dict);
  // The payload travels as an argument, never as script text.
  webkit_web_view_call_async_javascript_function(record.view, "if (window.__cvRelay) window.__cvRelay.emit(message);", -1,
                                                 arguments, kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace cv::platform
