// Joining long requests. A request longer than one piece comes as a run of pieces, each sent when
// the shell has taken the one before: one huge message would hold the main thread for as long as
// WebKit takes to hand it over, and every window's calls with it.
#include "cv/core/request_pieces.hpp"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "cv/core/bridge_message.hpp"

namespace cv {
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

// Grows with realloc, which moves large blocks without copying them.
template <class Partial>
bool append(Partial& partial, std::string_view body) {
  if (body.empty()) return true;  // nothing to copy, and a first piece has no buffer yet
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void GFreeText::operator()(char* text) const { g_free(text); }

std::string piece_format_script() {
  auto text = [](std::string_view s) { return Json(std::string(s)).dump(); };
  return "  var PIECE = " + std::to_string(kPieceChars) + ", PIECE_FIELD = " + text(kPieceField) +
         ", PIECE_HEAD_END = " + text(kPieceHeadEnd) + ",\n      PIECE_LAST = " + text(kPieceLast) +
         ", PIECE_MORE = " + text(kPieceMore) + ", PIECE_TAKEN = " + text(kPieceTaken) + ";\n";
}

RequestHead read_request_head(std::string_view text) {
  RequestHead head;
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && is_space(text[at])) ++at;
  };
  auto take = [&](char c) {
    skip_space();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // A string without escapes; the strict reader decides about anything else.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    if (!take('"')) return std::nullopt;
    std::size_t end = text.find_first_of("\"\\", at);
    if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
    std::string_view s = text.substr(at, end - at);
    at = end + 1;
    return s;
  };
  if (!take('{')) return head;
  for (bool first = true;; first = false) {
    if (!first && !take(',')) return head;
    std::optional<std::string_view> key = plain_string();
    if (!key || !take(':')) return head;
    if (*key == "cmd") {
      head.cmd = plain_string();
      return head;
    }
    if (*key != "id" || head.id) return head;
    skip_space();
    std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // As the relay reads it: up to 15 digits, then the next member.
    if (at == digits || at - digits > 15 || (text[digits] == '0' && at - digits > 1)) return head;
    double id = 0;
    for (std::size_t i = digits; i < at; ++i) id = id * 10 + (text[i] - '0');
    head.id = id;
  }
}

PieceJoiner::Step PieceJoiner::take(std::string_view message, const BoundOf& bound_of) {
  Step step;
  auto refuse = [&](std::string error, std::optional<double> id = std::nullopt) {
    step.kind = Step::refused;
    step.answer = bridge_answer(false, error, id);
    return std::move(step);
  };
  std::optional<PieceHeader> header = read_piece_header(message);
  if (!header) return refuse("malformed call: a piece of a long call has no header");
  auto it = partials_.find(header->key);
  if (it == partials_.end() && header->number == 0) {
    it = partials_.emplace(std::string(header->key), Partial{}).first;
    RequestHead head = read_request_head(header->body);
    it->second.id = head.id;
    if (head.cmd && bound_of) it->second.bound = bound_of(*head.cmd);
  }
  if (it == partials_.end() || it->second.next != header->number) {
    if (it != partials_.end()) partials_.erase(it);
    return refuse("malformed call: the pieces of a long call are out of order");
  }
  Partial& partial = it->second;
  // Known from its command to be refused: nothing more of it is kept, let alone joined or read.
  if (partial.bound && (partial.bound->bytes == 0 || header->body.size() > partial.bound->bytes - partial.size)) {
    std::string error = std::move(partial.bound->error);
    std::optional<double> id = partial.id;
    partials_.erase(it);
    return refuse(std::move(error), id);
  }
  if (!append(partial, header->body)) {
    partials_.erase(it);
    return refuse("the command ended without an answer");
  }
  ++partial.next;
  if (!header->last) return step;
  step.kind = Step::whole;
  step.text = std::move(partial.text);
  step.size = partial.size;
  partials_.erase(it);
  return step;
}

}  // namespace cv
