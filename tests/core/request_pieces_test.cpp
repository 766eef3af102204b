// The joiner of long requests' pieces: a call comes back whole only from its pieces in order; a
// piece out of order refuses the call and leaves nothing of it behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv/core/request_pieces.hpp"

namespace {

const std::string kOutOfOrder = "malformed call: the pieces of a long call are out of order";

// One piece of call `call` of relay "r", numbered `number`.
std::string piece(int call, int number, bool last, const std::string& body) {
  const std::string field(cv::kPieceField);
  return "r" + field + std::to_string(call) + field + std::to_string(number) + field +
         std::string(last ? cv::kPieceLast : cv::kPieceMore) + std::string(cv::kPieceHeadEnd) + body;
}

struct Sent {
  int call;
  int number;
  bool last;
  std::string body;
};

// What the joiner made of each piece: "taken", "whole:<text>" or "refused:<answer>".
std::vector<std::string> feed(cv::PieceJoiner& joiner, const std::vector<Sent>& pieces) {
  std::vector<std::string> out;
  for (const Sent& p : pieces) {
    cv::PieceJoiner::Step step = joiner.take(piece(p.call, p.number, p.last, p.body), {});
    if (step.kind == cv::PieceJoiner::Step::whole)
      out.push_back("whole:" + std::string(step.text.get(), step.size));
    else if (step.kind == cv::PieceJoiner::Step::refused)
      out.push_back("refused:" + step.answer);
    else
      out.push_back("taken");
  }
  return out;
}

bool refused_out_of_order(const std::string& result) {
  return result.rfind("refused:", 0) == 0 && result.find(kOutOfOrder) != std::string::npos;
}

TEST(RequestPieces, PiecesInOrderJoinAndTwoCallsStayApart) {
  cv::PieceJoiner joiner;
  const auto got = feed(joiner, {{1, 0, false, "{\"a\":"}, {2, 0, false, "[1,"}, {1, 1, false, "\"x"},
                                 {2, 1, true, "2]"}, {1, 2, true, "y\"}"}});
  EXPECT_EQ(got, (std::vector<std::string>{"taken", "taken", "taken", "whole:[1,2]", "whole:{\"a\":\"xy\"}"}));
}

TEST(RequestPieces, APieceOutOfOrderRefusesItsCallAndDropsWhatCameBefore) {
  struct Case {
    const char* name;
    std::vector<Sent> pieces;  // the last one is the piece out of order
  };
  const Case cases[] = {
      {"a piece skipped", {{1, 0, false, "ab"}, {1, 2, true, "cd"}}},
      {"a piece sent twice", {{1, 0, false, "ab"}, {1, 1, false, "cd"}, {1, 1, true, "cd"}}},
      {"the first piece again", {{1, 0, false, "ab"}, {1, 0, false, "ab"}}},
      {"a piece going back", {{1, 0, false, "ab"}, {1, 1, false, "cd"}, {1, 2, false, "ef"}, {1, 1, true, "gh"}}},
      {"a later piece of a call never begun", {{1, 1, true, "cd"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::PieceJoiner joiner;
    const auto got = feed(joiner, c.pieces);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], "taken");
    EXPECT_TRUE(refused_out_of_order(got.back())) << got.back();
    // Nothing of the refused call is left to join: its next piece is out of order too.
    const int next = c.pieces.back().number + 1;
    const auto after = feed(joiner, {{1, next, true, "zz"}});
    EXPECT_TRUE(refused_out_of_order(after[0])) << after[0];
    // The same call number begun again is a new call.
    EXPECT_EQ(feed(joiner, {{1, 0, true, "fresh"}}), std::vector<std::string>{"whole:fresh"});
  }
}

}  // namespace
