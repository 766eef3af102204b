/*
 * Joins five window global assignments into one script line. Every value, the fixed mode and
 * platform included, goes through js_literal, so keys and address are never spliced in raw.
 */
#include "cv/app/init_script.hpp"

#include "cv/core/quote.hpp"

namespace cv::app {

std::string page_init_script(const NodeAccess& node) {
  std::string s;
  s += "window.__CV_HTTP__=";
  s += cv::js_literal(node.http);
  s += ";window.__CV_API_KEY__=";
  s += cv::js_literal(node.tenant_key);
  s += ";window.__CV_ADMIN_KEY__=";
  s += cv::js_literal(node.admin_key);
  s += ";window.__CV_MODE__=";
  s += cv::js_literal("desktop");
  s += ";window.__CV_PLATFORM__=";
  s += cv::js_literal("linux");
  s += ";";
  return s;
}

}  // namespace cv::app
