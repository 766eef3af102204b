// The command-name split and the grant decision. Input: flags byte, then window label, NUL, command
// name. A call is admitted only when the grant names it for that window and a local page, the
// plugin and command it is handed to are the parts of its name, and a remote page gets nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "cv/config/acl.hpp"
#include "cv/config/context.hpp"

namespace cfg = cv::config;

namespace {
const cfg::CommandAccessAuthority& authority() {
  static const cfg::CommandAccessAuthority a = [] {
    cfg::CommandAccessAuthority out;
    out.allowed_commands = cfg::resolved_grant();
    return out;
  }();
  return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input = cvfuzz::as_text(data + 1, size - 1);
  std::string_view parts[2];
  cvfuzz::split_nul(input, parts, 2);
  const std::string_view label = parts[0], name = parts[1];
  const bool local = flags & 1, dispatcher_handles = flags & 2, plugins_handle = flags & 4;

  std::string seen_plugin, seen_command;
  const cfg::PluginHandles handles = [&](std::string_view plugin, std::string_view command) {
    seen_plugin = plugin;
    seen_command = command;
    return plugins_handle;
  };
  const cfg::CallSite site{label, label, cfg::PageOrigin{local, "https://example.invalid/"}};
  const cfg::Decision d = cfg::decide(authority(), site, name, dispatcher_handles, handles);

  const bool is_plugin = name.starts_with("plugin:");
  const bool granted = authority().allowed_commands.contains(std::string(name)) && local &&
                       (label == "main" || label == "bubble");
  switch (d.kind) {
    case cfg::Decision::Kind::admit_plugin:
      cvfuzz::expect(is_plugin && granted && plugins_handle, "admitted a plugin call without a grant", input);
      cvfuzz::expect(d.plugin.find('|') == std::string::npos && d.command.find('|') == std::string::npos,
                     "a split part holds the separator", input);
      cvfuzz::expect(name.starts_with("plugin:" + d.plugin + "|" + d.command), "the split parts are not the name's",
                     input);
      cvfuzz::expect(d.plugin == seen_plugin && d.command == seen_command, "handed to another plugin than asked",
                     input);
      break;
    case cfg::Decision::Kind::to_dispatcher:
      cvfuzz::expect(!is_plugin && local && dispatcher_handles, "a call reached the dispatcher unasked", input);
      break;
    case cfg::Decision::Kind::refuse:
      cvfuzz::expect(!d.error.empty(), "a refusal without a text", input);
      cvfuzz::expect(!(granted && plugins_handle && name.find('|') != std::string_view::npos),
                     "refused a granted call", input);
      break;
  }
  return 0;
}
