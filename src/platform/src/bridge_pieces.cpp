// Joining long requests. A request longer than one piece comes as a run of pieces, each sent when
// the shell has taken the one before: one huge message would hold the main thread for as long as
// WebKit takes to hand it over, and every window's calls with it.
#include "bridge_pieces.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cv/core/bridge_message.hpp"
#include "bridge.hpp"

namespace cv::platform {
namespace {

struct PieceHeader {
  std::string_view key;  // "<relay><field><call>"
  std::uint64_t number = 0;
  bool last = false;
  std::string_view body;
};

std::optional<PieceHeader> read_piece_header(std::string_view text) {
  auto end = text.find(kPieceHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, end);
  auto flag = head.rfind(kPieceField);
  if (flag == std::string_view::npos || flag == 0) return std::nullopt;
  auto number_at = head.rfind(kPieceField, flag - 1);
  if (number_at == std::string_view::npos || number_at == 0) return std::nullopt;
  PieceHeader header;
  header.key = head.substr(0, number_at);
  std::string_view flag_text = head.substr(flag + kPieceField.size());
  std::string_view number = head.substr(number_at + kPieceField.size(), flag - number_at - kPieceField.size());
  if ((flag_text != kPieceMore && flag_text != kPieceLast) || number.empty() || number.size() > 15) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    header.number = header.number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  header.last = flag_text == kPieceLast;
  header.body = text.substr(end + kPieceHeadEnd.size());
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

}  // namespace

std::string piece_format_script() {
  auto text = [](std::string_view s) { return Json(std::string(s)).dump(); };
  return "  var PIECE = " + std::to_string(kPieceChars) + ", PIECE_FIELD = " + text(kPieceField) +
         ", PIECE_HEAD_END = " + text(kPieceHeadEnd) + ",\n      PIECE_LAST = " + text(kPieceLast) +
         ", PIECE_MORE = " + text(kPieceMore) + ", PIECE_TAKEN = " + text(kPieceTaken) + ";\n";
}

// A taken piece answers kPieceTaken, the last one the call's answer.
gboolean on_piece(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto answer_now = [&](const std::string& text) {
    reply_now(reply, jsc_value_get_context(value), text);
    return std::optional<BridgeQueue::Job>();
  };
  return hear(content, value, reply, [&](WindowRecord& record, RequestText& text) {
    std::optional<PieceHeader> header = read_piece_header(text ? text.get() : "");
    auto& partials = record.bridge_queue->partials;
    if (!header) return answer_now(bridge_answer(false, std::string("malformed call: a piece of a long call has no header")));
    auto it = partials.find(header->key);
    if (it == partials.end() && header->number == 0)
      it = partials.emplace(std::string(header->key), BridgeQueue::Partial{}).first;
    if (it == partials.end() || it->second.next != header->number) {
      if (it != partials.end()) partials.erase(it);
      return answer_now(bridge_answer(false, std::string("malformed call: the pieces of a long call are out of order")));
    }
    BridgeQueue::Partial& partial = it->second;
    if (!append(partial, header->body)) {
      partials.erase(it);
      return answer_now(bridge_answer(false, std::string("the command ended without an answer")));
    }
    ++partial.next;
    if (!header->last) return answer_now(std::string(kPieceTaken));
    BridgeQueue::Job job;
    job.text = std::move(partial.text);
    job.size = partial.size;
    partials.erase(it);
    return std::optional<BridgeQueue::Job>(std::move(job));
  });
}

// A new document in the window: the calls its predecessor left half-sent can never be finished.
void drop_partial_calls(WindowRecord& record) {
  if (record.bridge_queue) record.bridge_queue->partials.clear();
}

}  // namespace cv::platform
