/*
 * Registers four main-thread page commands that forward to the Bubble, which each handler captures
 * by reference, so the Bubble must outlive the dispatcher's handlers. Each handler passes the
 * calling window's label or arguments through and wraps the result in a Reply.
 */
#include "cv/bubble/commands.hpp"

namespace cv::bubble {

void register_bubble_commands(Dispatcher& dispatcher, Bubble& bubble) {
  dispatcher.add("start_window_drag", RunOn::main, [&bubble](const Invocation& inv) {
    return Reply::success(bubble.start_window_drag(inv.window));
  });
  dispatcher.add("bubble_open_main", RunOn::main, [&bubble](const Invocation& inv) {
    Json target = opt_arg_json(inv, "target");
    // A missing or null target becomes nullopt, so the main window is shown without an open-target
    // event.
    bubble.bubble_open_main(target.is_null() ? std::nullopt : std::optional<Json>(std::move(target)));
    return Reply::success(nullptr);
  });
  dispatcher.add("bubble_set_layout", RunOn::main, [&bubble](const Invocation& inv) {
    std::string layout = arg<std::string>(inv, "layout");
    Status s = bubble.bubble_set_layout(inv.window, layout);
    return s.ok ? Reply::success(nullptr) : Reply::failure(s.error);
  });
  dispatcher.add("bubble_drag", RunOn::main, [&bubble](const Invocation& inv) {
    return Reply::success(bubble.bubble_drag(inv.window));
  });
}

}  // namespace cv::bubble
