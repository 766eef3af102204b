/*
 * Checks the resolved grant of plugin commands and the decide function that routes each call from
 * a page. The grant must be the union of the allowed commands of kGrantedPermissions, 103 entries
 * over eleven plugins, each tied to the bubble and main windows of a local page. The decide cases
 * fix the order of checks: the page origin first, then the app's own commands, then the grant, and
 * only then whether a plugin handles the command. The last test builds an authority by hand to
 * cover remote origins, webview labels, deny entries and an app manifest.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cv/config/acl.hpp"
#include "cv/config/context.hpp"

namespace cv::config {
namespace {

TEST(Grant, IsExactlyTheExpansionOfTheGrantedNames) {
  const PermissionCatalogue cat = build_permission_catalogue();
  std::set<std::string> expanded;
  // Every granted name must expand and carry no denied command; only the allowed sets are
  // collected.
  for (std::string_view name : kGrantedPermissions) {
    const auto sets = expand_permission(cat, name);
    ASSERT_TRUE(sets.has_value()) << name;
    EXPECT_TRUE(sets->denied.empty()) << name;
    expanded.insert(sets->allowed.begin(), sets->allowed.end());
  }
  const ResolvedCommands grant = resolved_grant();
  std::set<std::string> names;
  for (const auto& [name, entries] : grant) names.insert(name);
  EXPECT_EQ(names, expanded);
  // Matches the per-plugin counts below: 8+3+3+4+5+22+8+1+12+4+33 = 103.
  EXPECT_EQ(grant.size(), 103u);
}

TEST(Grant, CommandsPerPluginAndTheirEntries) {
  const std::map<std::string, std::size_t> want = {
      {"app", 8},  {"autostart", 3}, {"dialog", 3}, {"event", 4}, {"image", 5},   {"menu", 22},
      {"path", 8}, {"resources", 1}, {"tray", 12},  {"webview", 4}, {"window", 33}};
  std::map<std::string, std::size_t> got;
  for (const auto& [name, entries] : resolved_grant()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("plugin:"));
    // "plugin:" is seven characters, so for "plugin:menu|new" the '|' is at 11 and the substring
    // from 7 of length 4 is "menu".
    ++got[name.substr(7, name.find('|') - 7)];
    ASSERT_EQ(entries.size(), 1u);
    const GrantEntry& e = entries[0];
    EXPECT_TRUE(e.origin.local);
    // The window labels are expected in sorted order, bubble before main.
    EXPECT_EQ(e.windows, (std::vector<std::string>{"bubble", "main"}));
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_FALSE(e.scope.has_value());
  }
  EXPECT_EQ(got, want);
}

struct DecisionCase {
  const char* window;
  bool local;
  const char* name;
  // Whether the call is refused, admitted to a plugin, or passed to the app's own dispatcher.
  Decision::Kind kind;
  const char* detail;  // the error text, or "<plugin>|<command>" for an admitted plugin call
};

TEST(Decide, CallsFromPages) {
  using K = Decision::Kind;
  // A page not served locally is refused every command as not allowed, even an unknown one; an own
  // command goes to the dispatcher from any window; a plugin command must match a grant for that
  // exact window label before the handler look-up, and a missing handler is reported by the bare
  // command name.
  const DecisionCase cases[] = {
      {"main", true, "plugin:event|listen", K::admit_plugin, "event|listen"},
      {"main", true, "plugin:app|version", K::admit_plugin, "app|version"},
      {"bubble", true, "plugin:window|start_dragging", K::admit_plugin, "window|start_dragging"},
      {"bubble", true, "plugin:event|unlisten", K::admit_plugin, "event|unlisten"},
      // granted, but the plugin does not handle it
      {"bubble", true, "plugin:window|show", K::refuse, "Command show not found"},
      {"main", true, "plugin:dialog|message", K::refuse, "Command message not found"},
      // in the catalogue, not in the grant
      {"main", true, "plugin:window|close", K::refuse, "Command plugin:window|close not allowed by ACL"},
      {"main", true, "plugin:notification|notify", K::refuse,
       "Command plugin:notification|notify not allowed by ACL"},
      {"bubble", true, "plugin:updater|check", K::refuse, "Command plugin:updater|check not allowed by ACL"},
      {"main", true, "plugin:dialog|confirm", K::refuse, "Command plugin:dialog|confirm not allowed by ACL"},
      // the grant check comes before the plugin look-up
      {"main", true, "plugin:nosuch|listen", K::refuse, "Command plugin:nosuch|listen not allowed by ACL"},
      {"main", true, "plugin:event", K::refuse, "Command plugin:event not allowed by ACL"},
      {"main", true, "plugin:event|listen|x", K::refuse, "Command plugin:event|listen|x not allowed by ACL"},
      // own commands: open to every window of a served page, no grant needed
      {"main", true, "get_workspace", K::to_dispatcher, ""},
      {"bubble", true, "bubble_drag", K::to_dispatcher, ""},
      {"settings", true, "get_workspace", K::to_dispatcher, ""},
      {"main", true, "no_such_command", K::refuse, "Command no_such_command not found"},
      // other labels get no plugin command; labels match exactly
      {"settings", true, "plugin:event|listen", K::refuse, "Command plugin:event|listen not allowed by ACL"},
      {"Main", true, "plugin:event|listen", K::refuse, "Command plugin:event|listen not allowed by ACL"},
      // a page the shell does not serve gets nothing
      {"main", false, "get_workspace", K::refuse, "Command get_workspace not allowed by ACL"},
      {"main", false, "plugin:event|listen", K::refuse, "Command plugin:event|listen not allowed by ACL"},
      {"main", false, "no_such_command", K::refuse, "Command no_such_command not allowed by ACL"},
  };
  // An empty file table is enough here; decide reads only the authority in the context.
  const AppContext ctx = run::inner(web::EmbeddedFileTable{}, {});
  // What the window layer's built-in plugins answer, and what the dispatcher knows.
  const std::set<std::string> plugin_commands = {"event|listen", "event|unlisten", "app|version",
                                                 "window|start_dragging"};
  // Answers whether the window layer handles command c of plugin p by joining them as "p|c" and
  // looking that up in plugin_commands.
  const PluginHandles plugins = [&](std::string_view p, std::string_view c) {
    return plugin_commands.contains(std::string(p) + "|" + std::string(c));
  };
  const std::set<std::string> own = {"get_workspace", "bubble_drag"};

  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.name + (c.local ? "" : " (remote)"));
    // The fifth argument says whether the name is one of the dispatcher's own commands.
    const Decision d = decide(ctx, c.window, c.local, c.name, own.contains(c.name), plugins);
    EXPECT_EQ(d.kind, c.kind);
    if (c.kind == K::refuse) {
      EXPECT_EQ(d.error, c.detail);
    }
    if (c.kind == K::admit_plugin) {
      EXPECT_EQ(d.plugin + "|" + d.command, c.detail);
    }
  }
}

TEST(Decide, PluginCommandsNeedAHandler) {
  const AppContext ctx = run::inner(web::EmbeddedFileTable{}, {});
  // With no handler look-up given, a granted plugin command passes the grant check and is then
  // refused as not found.
  const Decision d = decide(ctx, "main", true, "plugin:event|listen", false);
  EXPECT_EQ(d.kind, Decision::Kind::refuse);
  EXPECT_EQ(d.error, "Command listen not found");
}

TEST(Authority, DeniedRemoteAndWebviewEntries) {
  CommandAccessAuthority a;
  // Allowed only for remote pages whose URL matches the pattern, in the main window.
  a.allowed_commands["plugin:x|remote"].push_back(
      GrantEntry{GrantOrigin{false, "https://*.example.com/*"}, {"main"}, {}, std::nullopt});
  // Local pages, no window label, but any webview whose label matches panel-*.
  a.allowed_commands["plugin:x|view"].push_back(GrantEntry{GrantOrigin{true, {}}, {}, {"panel-*"}, std::nullopt});
  a.allowed_commands["plugin:x|denied"].push_back(GrantEntry{GrantOrigin{true, {}}, {"main"}, {}, std::nullopt});
  // The same entry is both allowed and denied: the deny wins and resolve_access finds nothing.
  a.denied_commands["plugin:x|denied"].push_back(GrantEntry{GrantOrigin{true, {}}, {"main"}, {}, std::nullopt});

  const PageOrigin local{true, {}};
  const PageOrigin remote{false, "https://a.example.com/page"};
  const PageOrigin foreign{false, "https://evil.test/page"};
  // Arguments are the command, the window label, the webview label and the page origin;
  // a.example.com matches the wildcard host, evil.test does not, and a local page does not match a
  // remote-only entry.
  EXPECT_EQ(a.resolve_access("plugin:x|remote", "main", "main", remote).size(), 1u);
  EXPECT_TRUE(a.resolve_access("plugin:x|remote", "main", "main", foreign).empty());
  EXPECT_TRUE(a.resolve_access("plugin:x|remote", "main", "main", local).empty());
  // Matched through the webview label alone, since the entry names no window.
  EXPECT_EQ(a.resolve_access("plugin:x|view", "other", "panel-2", local).size(), 1u);
  EXPECT_TRUE(a.resolve_access("plugin:x|view", "other", "other", local).empty());
  EXPECT_TRUE(a.resolve_access("plugin:x|denied", "main", "main", local).empty());

  // With a manifest for the app's own commands, they need a grant too.
  a.has_app_manifest = true;
  // CallSite carries the window label, the webview label and the page origin.
  const Decision d = decide(a, CallSite{"main", "main", local}, "get_workspace", true, {});
  EXPECT_EQ(d.error, "Command get_workspace not allowed by ACL");
}

}  // namespace
}  // namespace cv::config
