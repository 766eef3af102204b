#pragma once
// The command bridge's parts, shared between its files. One concern each:
//   bridge.cpp             hooks a window's page up: its handlers, its scripts, which messages it hears
//   bridge_answer.cpp      a page call waiting for its one answer (PendingCall)
//   bridge_decide.cpp      what a read call does: the grant, then a plugin or the dispatcher
//   bridge_read_queue.cpp  each window's requests read in order, large ones off the main thread
//   bridge_pieces.cpp      a long request joined from its pieces (cv/core/request_pieces.hpp), or refused
//                          as they arrive
//   bridge_events.cpp      events handed to a window's page
// Everything here runs on the main thread unless a comment says otherwise.
#include <jsc/jsc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cv/core/dispatch.hpp"
#include "cv/core/request_pieces.hpp"
#include "internal.hpp"

namespace cv::platform {

// One page call waiting for its answer. Answered exactly once, from any thread; the reply object is
// touched on the main thread only. A page that reloaded or closed meanwhile simply drops the answer.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The request's id, once read; set before any answer, by the one thread reading the request.
  void set_id(std::optional<double> id) { id_ = id; }

  void answer(const Reply& reply);

 private:
  void send(std::string text);

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::optional<double> id_;
  std::atomic<bool> answered_{false};
};

// Returns `text` to the page as the message's reply, at once. Main thread.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text);

// A request text as the page sent it, owned without a copy.
using RequestText = OwnedText;

// The calls of one window on their way to a decision, and the long calls still arriving in pieces.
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

  // Requests still arriving in pieces. Main thread only. Emptied when the window shows a new
  // document: a half-sent call of a gone page holds nothing.
  PieceJoiner pieces;
};

// Hands a whole request to its window's queue: read here when small and nothing of its window
// waits, else by a worker in the window's order (bridge_read_queue.cpp).
void submit(const WindowRecord& record, BridgeQueue::Job job);

// Runs a read call: the grant, then a plugin or the dispatcher; `call` gets the one answer
// (bridge_decide.cpp).
void decide(std::uint64_t window_id, const std::string& cmd, Json args, const std::shared_ptr<PendingCall>& call);

// A "plugin:<name>|<command>[|...]" command's plugin and command names; nullopt for any other.
std::optional<std::pair<std::string, std::string>> plugin_command(std::string_view cmd);
// Whether the window's page may call the plugin command `cmd` (bridge_decide.cpp).
bool plugin_granted(const WindowRecord& record, const std::string& cmd);
// The answer to a plugin command the page may not call.
std::string not_allowed(std::string_view cmd);

// Hears one message of a window's relay (bridge.cpp). `read` turns the message's text (null for no
// text) into a whole request, or answers it itself and gives nullopt; a request becomes a call that
// answers for itself, whatever fails later. A message from anything but an own-origin page's relay
// is refused.
using ReadMessage = std::function<std::optional<BridgeQueue::Job>(WindowRecord& record, RequestText& text)>;
gboolean hear(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
              const ReadMessage& read);

// The handler of a long request's pieces, and what a window forgets of them on a new document
// (bridge_pieces.cpp).
gboolean on_piece(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer);
void drop_partial_calls(WindowRecord& record);

}  // namespace cv::platform
