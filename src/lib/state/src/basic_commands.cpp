#include "cv/state/basic_commands.hpp"

#include "cv/state/paths.hpp"
#include "cv/state/prefs.hpp"

namespace cv {

void register_basic_commands(Dispatcher& dispatcher, std::string version) {
  // Read on every call: the folder picker may have chosen a new workspace since start-up.
  dispatcher.add("get_workspace", RunOn::main,
                 [](const Invocation&) { return Reply::success(workspace_dir(read_prefs())); });
  // Desktop notifications need no permission on Linux.
  dispatcher.add("attention_request_permission", RunOn::main,
                 [](const Invocation&) { return Reply::success(true); });
  dispatcher.add("app_version", RunOn::main,
                 [version](const Invocation&) { return Reply::success(version); });
}

}  // namespace cv
