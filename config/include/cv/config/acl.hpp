#pragma once
// How the command bridge decides a call from a page, before the call reaches anyone.
//
//   auto d = cv::config::decide(ctx, "main", /*own_origin_page=*/true, "plugin:window|show",
//                               dispatcher.has(name), [&](auto plugin, auto cmd) { ... });
//   switch (d.kind) {
//     case Decision::Kind::admit_plugin:  run plugin d.plugin's command d.command
//     case Decision::Kind::to_dispatcher: hand the call to the command dispatcher
//     case Decision::Kind::refuse:        reject the page's promise with d.error
//   }
//
// Plugin commands ("plugin:<plugin>|<command>") need a grant entry; the shell's own commands need
// none from pages the shell serves. A remote page needs a grant for everything, and no entry is
// remote, so it is refused everything. Refusals are not errors of the shell: nothing is logged.
#include <functional>
#include <string>
#include <string_view>

#include "cv/config/context.hpp"

namespace cv::config {

struct Decision {
  enum class Kind { admit_plugin, to_dispatcher, refuse };
  Kind kind = Kind::refuse;
  std::string plugin;   // admit_plugin: the plugin's name ("window")
  std::string command;  // admit_plugin: the command's name ("show")
  std::string error;    // refuse: the text the page's call rejects with
};

struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  PageOrigin origin;
};

// Whether a plugin of that name is registered and handles that command.
using PluginHandles = std::function<bool(std::string_view plugin, std::string_view command)>;

// "Command <full name> not allowed by ACL"
std::string not_allowed_text(std::string_view full_name);
// "Command <name> not found"
std::string not_found_text(std::string_view name);

// `dispatcher_handles`: whether the command dispatcher knows `name` (looked at for own commands).
// An empty `plugin_handles` means no plugin handles anything.
Decision decide(const CommandAccessAuthority& authority, const CallSite& site, std::string_view name,
                bool dispatcher_handles, const PluginHandles& plugin_handles);

// The same for this shell, where each window holds one web view of the window's label.
Decision decide(const AppContext& context, std::string_view window_label, bool own_origin_page,
                std::string_view name, bool dispatcher_handles, const PluginHandles& plugin_handles = {});

}  // namespace cv::config
