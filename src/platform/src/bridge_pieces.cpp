// A window's long requests, heard piece by piece (joined by cv::PieceJoiner). A request that its
// command can only refuse, past its bound or not granted, is refused at the piece that shows it:
// nothing more of it crosses from the page, let alone is joined or read.
#include "bridge.hpp"
#include "plugins.hpp"

namespace cv::platform {
namespace {

std::optional<RequestBound> bound_of(const WindowRecord& record, std::string_view cmd) {
  if (auto names = plugin_command(cmd)) {
    std::string name(cmd);
    if (!plugin_granted(record, name)) return RequestBound{0, not_allowed(name)};
    return plugin_request_bound(names->first, names->second);
  }
  const AppState* app = app_state();
  return app && app->dispatcher ? app->dispatcher->bound_of(cmd) : std::nullopt;
}

}  // namespace

// A taken piece answers kPieceTaken, the last one the call's answer.
gboolean on_piece(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  return hear(content, value, reply, [&](WindowRecord& record, RequestText& text) {
    PieceJoiner::Step step = record.bridge_queue->pieces.take(
        text ? text.get() : "", [&](std::string_view cmd) { return bound_of(record, cmd); });
    if (step.kind != PieceJoiner::Step::whole) {
      reply_now(reply, jsc_value_get_context(value), step.kind == PieceJoiner::Step::taken ? std::string(kPieceTaken) : step.answer);
      return std::optional<BridgeQueue::Job>();
    }
    BridgeQueue::Job job;
    job.text = std::move(step.text);
    job.size = step.size;
    return std::optional<BridgeQueue::Job>(std::move(job));
  });
}

// A new document in the window: the calls its predecessor left half-sent can never be finished.
void drop_partial_calls(WindowRecord& record) {
  if (record.bridge_queue) record.bridge_queue->pieces.clear();
}

}  // namespace cv::platform
