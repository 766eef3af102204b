// A web process that ends takes no window with it: each view brings its own page back, and a
// crash loop is stopped and logged.
#include "internal.hpp"

namespace cv::platform {
namespace {

std::string page_after_crash(const WindowRecord& record) {
  return record.last_own_uri.empty() ? record.home_uri : record.last_own_uri;
}

void reload_after_crash(std::uint64_t id, const std::string& page) {
  if (auto* record = find_record(id)) webkit_web_view_load_uri(record->view, page.c_str());
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the shell";
  }
  return "ended";
}

// Three ends of the web process within this time are a crash loop: the page is then left blank
// rather than bringing up a process that dies again at once.
constexpr std::size_t kCrashLoopEnds = 3;
constexpr std::int64_t kCrashLoopSpan = 30 * G_USEC_PER_SEC;

// Each view hears of its own web process's end and brings back its own page with the scripts its
// content manager holds (the current initialisation script), in a fresh process.
void web_process_ended(std::uint64_t id, WebKitWebProcessTerminationReason reason) {
  auto* record = find_record(id);
  if (!record) return;
  record->has_document = false;  // the next process starts from an empty document again
  std::string what = "web view " + record->label + ": the web process " + termination_text(reason);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log_text(what);
    return;
  }
  std::int64_t now = g_get_monotonic_time();
  auto& ends = record->terminations;
  ends.push_back(now);
  while (!ends.empty() && now - ends.front() > kCrashLoopSpan) ends.pop_front();
  if (ends.size() >= kCrashLoopEnds) {
    record->left_blank = true;
    log_text(what + " (" + std::to_string(ends.size()) + " times within " +
             std::to_string(kCrashLoopSpan / G_USEC_PER_SEC) + " s); the page is not reloaded again");
    return;
  }
  std::string page = page_after_crash(*record);
  log_text(what + "; reloading " + page);
  post_main_impl([id, page] { reload_after_crash(id, page); });
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  try {
    web_process_ended(reinterpret_cast<std::uintptr_t>(data), reason);
  } catch (...) {
  }
}

}  // namespace

void recover_from_crashes(WebKitWebView* view, gpointer key) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), key);
}

void reload_pages_left_blank() {
  on_main<Done>([]() -> Status {
    for (auto& record : app_state()->windows) {
      if (!record->left_blank) continue;
      record->left_blank = false;
      record->terminations.clear();
      std::string page = page_after_crash(*record);
      log_text("web view " + record->label + ": reloading " + page + " on the user's request");
      webkit_web_view_load_uri(record->view, page.c_str());
    }
    return ok_status();
  });
}

}  // namespace cv::platform
