// The command bridge: the native side of the page's core.invoke and of events.
#include <jsc/jsc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cv/core/bridge_message.hpp"
#include "cv/core/dispatch.hpp"
#include "cv/core/shell.hpp"
#include "internal.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

// One page call waiting for its answer. Answered exactly once; the reply object is touched on
// the main thread only. A page that reloaded or closed meanwhile simply drops the answer.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PendingCall() {
    // Every path answers; this only guards against a handler that lost its responder.
    if (!answered_.exchange(true)) send(bridge_answer(false, "the command ended without an answer", id_));
  }

  // The request's id, once read; set before any answer, by the one thread reading the request.
  void set_id(std::optional<double> id) { id_ = id; }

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

void decide(std::uint64_t window_id, const std::string& cmd, Json args, const std::shared_ptr<PendingCall>& call) {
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
      if (!run_plugin(*record, plugin, command, std::move(args), [call](Reply reply) { call->answer(reply); }))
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

// A request text as the page sent it, owned without a copy.
struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};
using RequestText = std::unique_ptr<char, GFreeText>;

// Reads one request and hands its decision to the main thread, or answers it at once when the
// shell cannot read it. Runs on the main thread for small requests, on a worker for the others.
void read_and_post(std::uint64_t window_id, std::string_view text, std::shared_ptr<PendingCall> call) {
  BridgeRequest request = read_bridge_request(text);
  call->set_id(request.id);
  // A request the shell cannot read is still a call: it gets its one answer, an error, in its turn
  // behind the window's earlier calls.
  if (!request.error.empty()) {
    auto answer = [call, error = std::move(request.error)] { call->answer(Reply::failure(error)); };
    if (!post_main_impl(answer)) answer();
    return;
  }
  // Decide outside WebKit's signal emission, so a command may reload or destroy its window.
  post_main_impl([window_id, cmd = std::move(request.cmd), args = std::move(request.args), call]() mutable {
    decide(window_id, cmd, std::move(args), call);
  });
}

}  // namespace

// Reading a large request takes seconds; on the main thread that would hold every window's calls.
// Each window's requests are read in the order they came, so their decisions reach the main thread
// (a single ordered queue) in that order too. Small requests are read on the main thread while
// nothing of their window waits here.
struct BridgeQueue {
  struct Job {
    RequestText text;
    std::size_t size = 0;
    std::shared_ptr<PendingCall> call;
  };
  std::uint64_t window_id = 0;
  std::mutex mutex;
  std::deque<Job> jobs;
  bool draining = false;  // a worker owns the queue until it finds it empty

  // A request still arriving in pieces: its text so far and the number of the next piece. Grown
  // with realloc, which moves large blocks without copying them. Main thread only.
  struct Partial {
    RequestText text;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::uint64_t next = 0;
  };
  // Keyed by the sending document's relay and its call number, so no two calls' pieces meet.
  // Emptied when the window shows a new document: a half-sent call of a gone page holds nothing.
  std::map<std::string, Partial, std::less<>> partials;
};

namespace {

// Below this a request reads in well under a millisecond.
constexpr std::size_t kReadOnMainBelow = 64 * 1024;

void drain(const std::shared_ptr<BridgeQueue>& queue) {
  for (;;) {
    BridgeQueue::Job job;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->jobs.empty()) {
        // Only after this request's decision is posted may the main thread read the next one itself.
        queue->draining = false;
        return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      read_and_post(queue->window_id, std::string_view(job.text.get(), job.size), std::move(job.call));
    } catch (...) {
      // Out of memory: the dropped call answers that it ended without an answer.
    }
  }
}

// Reads a small request right here when nothing of its window waits; otherwise queues it behind its
// window's earlier ones, for a worker to read in order.
void submit(const WindowRecord& record, BridgeQueue::Job job) {
  const std::shared_ptr<BridgeQueue>& queue = record.bridge_queue;
  bool read_here = false;
  {
    std::lock_guard lock(queue->mutex);
    read_here = !queue->draining && job.size < kReadOnMainBelow;
    if (!read_here) {
      queue->jobs.push_back(std::move(job));
      if (queue->draining) return;
      queue->draining = true;
    }
  }
  if (read_here) {
    read_and_post(record.id, std::string_view(job.text ? job.text.get() : "", job.size), std::move(job.call));
    return;
  }
  try {
    cv::shell::spawn_task([queue] { drain(queue); });
  } catch (...) {
    drain(queue);  // no thread to be had: read here, late rather than never
  }
}

gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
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
    BridgeQueue::Job job;
    job.text.reset(jsc_value_to_string(value));
    job.size = job.text ? std::strlen(job.text.get()) : 0;
    job.call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
    call_made = true;
    submit(*record, std::move(job));
  } catch (...) {
    if (!call_made) webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

void reply_text(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  g_autoptr(JSCValue) answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
}

// A piece's header, "<relay>:<call>:<piece number>:<1 when last>\n", as the relay writes it.
struct PieceHeader {
  std::string_view key;  // "<relay>:<call>"
  std::uint64_t number = 0;
  bool last = false;
  std::string_view body;
};

std::optional<PieceHeader> read_piece_header(std::string_view text) {
  auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, end);
  auto flag = head.rfind(':');
  if (flag == std::string_view::npos || flag == 0) return std::nullopt;
  auto number_at = head.rfind(':', flag - 1);
  if (number_at == std::string_view::npos || number_at == 0) return std::nullopt;
  PieceHeader header;
  header.key = head.substr(0, number_at);
  std::string_view flag_text = head.substr(flag + 1);
  std::string_view number = head.substr(number_at + 1, flag - number_at - 1);
  if ((flag_text != "0" && flag_text != "1") || number.empty() || number.size() > 15) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    header.number = header.number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  header.last = flag_text == "1";
  header.body = text.substr(end + 1);
  return header;
}

bool append(BridgeQueue::Partial& partial, std::string_view body) {
  if (body.size() > partial.capacity - partial.size) {
    if (body.size() > SIZE_MAX / 4 - partial.size) return false;
    std::size_t capacity = std::max<std::size_t>((partial.size + body.size()) * 2, 1 << 20);
    auto* grown = static_cast<char*>(g_try_realloc(partial.text.get(), capacity));
    if (!grown) return false;
    static_cast<void>(partial.text.release());
    partial.text.reset(grown);
    partial.capacity = capacity;
  }
  std::memcpy(partial.text.get() + partial.size, body.data(), body.size());
  partial.size += body.size();
  return true;
}

// A request longer than one piece comes as a run of pieces, each sent when the shell has taken the
// one before: one huge message would hold the main thread for as long as WebKit takes to hand it
// over, and every window's calls with it. A taken piece answers "", the last one the call's answer.
gboolean on_piece(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  bool call_made = false;
  try {
    WindowRecord* record = find_record_by_content(content);
    const char* uri = record ? webkit_web_view_get_uri(record->view) : nullptr;
    if (!record || !uri || !is_own_origin(uri) || !jsc_value_is_string(value) || !record->bridge_queue) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(value);
    std::optional<PieceHeader> header = read_piece_header(text ? text : "");
    auto& partials = record->bridge_queue->partials;
    if (!header) {
      reply_text(reply, value, bridge_answer(false, std::string("malformed call: a piece of a long call has no header")));
      return TRUE;
    }
    auto it = partials.find(header->key);
    if (it == partials.end() && header->number == 0)
      it = partials.emplace(std::string(header->key), BridgeQueue::Partial{}).first;
    if (it == partials.end() || it->second.next != header->number) {
      if (it != partials.end()) partials.erase(it);
      reply_text(reply, value, bridge_answer(false, std::string("malformed call: the pieces of a long call are out of order")));
      return TRUE;
    }
    BridgeQueue::Partial& partial = it->second;
    if (!append(partial, header->body)) {
      partials.erase(it);
      reply_text(reply, value, bridge_answer(false, std::string("the command ended without an answer")));
      return TRUE;
    }
    ++partial.next;
    if (!header->last) {
      reply_text(reply, value, "");
      return TRUE;
    }
    BridgeQueue::Job job;
    job.text = std::move(partial.text);
    job.size = partial.size;
    partials.erase(it);
    job.call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
    call_made = true;
    submit(*record, std::move(job));
  } catch (...) {
    if (!call_made) webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

// A new document in the window: the calls its predecessor left half-sent can never be finished.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  WindowRecord* record = find_record_by_content(webkit_web_view_get_user_content_manager(view));
  if (record && record->bridge_queue) record->bridge_queue->partials.clear();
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

void deliver_event(WindowRecord& record, const std::string& event, const std::string& envelope_json) {
  auto it = record.listeners.find(event);
  if (it == record.listeners.end() || it->second.empty()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "message", "s", envelope_json.c_str());
  // The dictionary comes back floating and the view does not sink it: take it, or every event's
  // whole text stays in memory for good.
  g_autoptr(GVariant) arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  // The payload travels as an argument, never as script text.
  webkit_web_view_call_async_javascript_function(record.view, "if (window.__cvRelay) window.__cvRelay.emit(message);", -1,
                                                 arguments, kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace cv::platform
