// Joining a long request from its pieces. The input is a run of piece messages separated by NUL
// bytes, fed to one joiner; requests naming "bounded" have a bound given by the input's first byte.
// Checked against a plain model: a whole request is exactly its pieces' texts in order, a piece
// after a refusal or a gap starts nothing, a bounded request never passes its bound, and every
// refusal is an answer envelope.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common.hpp"
#include "cv/core/json.hpp"
#include "cv/core/request_pieces.hpp"

namespace {

struct Model {
  std::string text;
  std::uint64_t next = 0;
};

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = cvfuzz::as_text(data, size);
  if (input.empty()) return 0;
  const std::size_t bound = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  const cv::BoundOf bound_of = [&](std::string_view cmd) -> std::optional<cv::RequestBound> {
    if (cmd != "bounded") return std::nullopt;
    return cv::RequestBound{bound, "past the bound"};
  };
  cv::PieceJoiner joiner;
  std::map<std::string, Model, std::less<>> model;
  std::map<std::string, bool, std::less<>> bounded;
  while (true) {
    const std::size_t nul = input.find('\0');
    const std::string_view message = input.substr(0, nul);
    cv::PieceJoiner::Step step = joiner.take(message, bound_of);

    // The model's reading of the header: key, number, last flag, body.
    const std::size_t end = message.find('\n');
    std::string_view head = end == std::string_view::npos ? std::string_view() : message.substr(0, end);
    const std::size_t flag = head.rfind(':');
    const std::size_t number_at = flag == std::string_view::npos || flag == 0 ? std::string_view::npos
                                                                              : head.rfind(':', flag - 1);
    const bool readable = end != std::string_view::npos && number_at != std::string_view::npos && number_at != 0 &&
                          (head.substr(flag + 1) == "0" || head.substr(flag + 1) == "1") &&
                          all_digits(head.substr(number_at + 1, flag - number_at - 1));
    if (step.kind == cv::PieceJoiner::Step::refused) {
      const auto envelope = cv::parse_strict(step.answer);
      cvfuzz::expect(envelope && envelope->is_object() && (*envelope)["ok"] == false &&
                         (*envelope)["error"].is_string(),
                     "a refusal is not an error envelope", input);
    }
    if (!readable) {
      cvfuzz::expect(step.kind == cv::PieceJoiner::Step::refused, "a piece without a header was taken", input);
    } else {
      const std::string key(head.substr(0, number_at));
      const std::uint64_t number = std::stoull(std::string(head.substr(number_at + 1, flag - number_at - 1)));
      const bool last = head.substr(flag + 1) == "1";
      const std::string_view body = message.substr(end + 1);
      auto it = model.find(key);
      if (it == model.end() && number == 0) {
        it = model.emplace(key, Model{}).first;
        const cv::RequestHead h = cv::read_request_head(body);
        bounded[key] = h.cmd && *h.cmd == "bounded";
      }
      if (it == model.end() || it->second.next != number) {
        cvfuzz::expect(step.kind == cv::PieceJoiner::Step::refused, "a piece out of order was taken", input);
        if (it != model.end()) model.erase(it);
      } else if (bounded[key] && (bound == 0 || it->second.text.size() + body.size() > bound)) {
        cvfuzz::expect(step.kind == cv::PieceJoiner::Step::refused && step.answer.find("past the bound") != std::string::npos,
                       "a request past its bound was not refused", input);
        model.erase(it);
      } else {
        it->second.text += body;
        ++it->second.next;
        if (!last) {
          cvfuzz::expect(step.kind == cv::PieceJoiner::Step::taken, "a piece that is not the last was not taken", input);
        } else {
          cvfuzz::expect(step.kind == cv::PieceJoiner::Step::whole, "a last piece did not give the request", input);
          cvfuzz::expect(std::string_view(step.text ? step.text.get() : "", step.size) == it->second.text,
                         "the joined request is not its pieces in order", input);
          cvfuzz::expect(!bounded[key] || step.size <= bound, "a bounded request passed its bound", input);
          model.erase(it);
        }
      }
    }
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return 0;
}
