// The page initialisation script: the one line that hands the agent server's
// address and keys to both pages before their own scripts run.
#pragma once

#include <string>
#include <string_view>

namespace cv::app {

struct NodeAccess {
  std::string http;
  std::string tenant_key;
  std::string admin_key;
};

// "window.__CV_HTTP__=...;window.__CV_API_KEY__=...;window.__CV_ADMIN_KEY__=...;
//  window.__CV_MODE__="desktop";window.__CV_PLATFORM__="linux";" with every value
// written as an escaped script literal.
std::string page_init_script(const NodeAccess& node);

}  // namespace cv::app
