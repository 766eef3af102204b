#pragma once
// The format of a long request's pieces, shared by the relay that cuts a request (scripts.cpp gets
// it from piece_format_script) and the shell that joins the pieces (bridge_pieces.cpp). A piece is
//   <relay><field><call><field><piece number><field><last or more><head end><text>
// where <relay> names the sending document's relay, <call> counts its long calls and the piece
// numbers start at 0. A taken piece that is not the last answers kPieceTaken; the last one answers
// the call.
#include <cstddef>
#include <string>
#include <string_view>

namespace cv::platform {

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

}  // namespace cv::platform
