#pragma once
// A long page request's pieces: their format, shared by the relay that cuts a request (the window
// layer's scripts get it from piece_format_script) and the joiner that puts it back together. A
// piece is
//   <relay><field><call><field><piece number><field><last or more><head end><text>
// where <relay> names the sending document's relay, <call> counts its long calls and the piece
// numbers start at 0. A taken piece that is not the last answers kPieceTaken; the last one answers
// the call. Display-free, so that it can be fuzzed and tested without a web view.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// A request longer than this (in the page's UTF-16 code units) goes in pieces of at most this.
inline constexpr std::size_t kPieceChars = 1 << 20;
inline constexpr std::string_view kPieceField = ":";
inline constexpr std::string_view kPieceHeadEnd = "\n";
inline constexpr std::string_view kPieceLast = "1";
inline constexpr std::string_view kPieceMore = "0";
inline constexpr std::string_view kPieceTaken = "";

// The format above as the relay's script declarations: PIECE, PIECE_FIELD, PIECE_HEAD_END,
// PIECE_LAST, PIECE_MORE and PIECE_TAKEN, each JSON-encoded.
std::string piece_format_script();

// A text owned as GLib hands it out (g_malloc), moved on without a copy.
struct GFreeText {
  void operator()(char* text) const;
};
using OwnedText = std::unique_ptr<char, GFreeText>;

// What a request's command allows it to weigh: past `bytes` of request text it is refused with
// `error`, while its pieces still arrive. A bound of 0 refuses it at its first piece.
struct RequestBound {
  std::size_t bytes = 0;
  std::string error;
};
// The bound of a request naming `cmd`, if its command has one.
using BoundOf = std::function<std::optional<RequestBound>(std::string_view cmd)>;

// The start of a request as the core script writes it, `{"id":<digits>,"cmd":"<text>",...`, read
// without reading the rest. `cmd` is set only when it comes before any other member but "id" and
// holds no escape; anything else leaves the request to be read whole.
struct RequestHead {
  std::optional<double> id;
  std::optional<std::string_view> cmd;
};
RequestHead read_request_head(std::string_view text);

// Joins the pieces of one window's long requests.
class PieceJoiner {
 public:
  struct Step {
    enum Kind { taken, whole, refused } kind = taken;
    OwnedText text;        // whole: the joined request, `size` bytes
    std::size_t size = 0;
    std::string answer;    // refused: the answer envelope
  };
  // Takes one piece message. A request whose command has a bound is refused as soon as its text
  // passes it, and what it had sent is dropped.
  Step take(std::string_view message, const BoundOf& bound_of);
  // Forgets every half-sent request (its document is gone).
  void clear() { partials_.clear(); }

 private:
  struct Partial {
    OwnedText text;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::uint64_t next = 0;
    std::optional<RequestBound> bound;
    std::optional<double> id;
  };
  // Keyed by the sending document's relay and its call number, so no two calls' pieces meet.
  std::map<std::string, Partial, std::less<>> partials_;
};

}  // namespace cv
