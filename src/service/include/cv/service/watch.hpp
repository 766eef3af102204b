// Watching the shell's server child: one that ends without the shell asking is
// started again as at start-up, and the pages follow it. A reset or the exit
// cancels a restart in flight (see ServerProcess).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cv/service/node.hpp"
#include "cv/service/reset.hpp"

namespace cv::service {

struct ChildWatch {
  std::shared_ptr<ServerProcess> server;
  // What the pages are to hold from now on. Called on the caller's thread or
  // on a restart's; each call comes after the ones whose states it replaces.
  std::function<void(const ResetResult&)> hand_over;
  // Notes an end, or a restart that failed; false (and logged there) when the
  // child is to stay stopped.
  std::function<bool()> may_start_again;
  // The workspace a restarted child is given.
  std::function<std::string()> workspace;
};

// Call when the child in the slot may have ended (its pidfd became readable).
// Nothing happens while it runs or when the shell stopped it itself. Else the
// pages get its address without keys at once, and a restart runs on a thread
// of its own; this returns at once.
void child_may_have_ended(const ChildWatch& watch);

// "2.5 s": a span as the watch's log lines give it.
std::string seconds_text(std::chrono::steady_clock::duration d);

}  // namespace cv::service
