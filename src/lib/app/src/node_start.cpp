// The agent server's start-up needs no display: it runs on a thread of its own while GTK and the
// web context start, and the setup hook takes its answer.
#include <system_error>
#include <utility>

#include "cv/platform/app.hpp"
#include "cv/service/runtime.hpp"
#include "internal.hpp"

namespace cv::app {
namespace {

cv::service::LocalNode find_node(const std::string& workspace) {
  if (auto dir = cv::platform::resource_dir()) cv::service::RESOURCE_DIR.set(*dir);
  return cv::service::ensure(workspace);
}

}  // namespace

NodeStart::NodeStart(std::string workspace) : workspace_(std::move(workspace)) {
  try {
    running_ = std::async(std::launch::async, [ws = workspace_] { return find_node(ws); });
  } catch (const std::system_error&) {
    // No thread to be had: take() finds the server itself.
  }
}

cv::service::LocalNode NodeStart::take() {
  taken_ = true;
  if (running_.valid()) return running_.get();
  return find_node(workspace_);
}

void NodeStart::hand_over_for_exit(cv::service::ServerProcess& server) {
  if (taken_) return;
  server.replace(take().child);
}

}  // namespace cv::app
