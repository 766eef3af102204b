/*
 * Checks the permission catalogue built by build_permission_catalogue and how expand_permission
 * turns a "<manifest>:<permission>" name into allowed and denied command sets. Every manifest
 * holds one allow and one deny permission per command, each naming one command, plus a default set
 * of allow permissions; the core manifest has no commands, and its default set names the default
 * sets of nine core parts. The expansion tests check chosen names, names that must not resolve,
 * and that core:default is exactly the union of those nine defaults.
 */
#include <gtest/gtest.h>

#include <set>

#include "cv/config/permissions.hpp"

namespace cv::config {
namespace {

// Turns a command name into the form used in permission ids, e.g. set_progress_bar becomes
// set-progress-bar.
std::string dashed(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Every command a manifest mentions, from allow and deny permissions alike, each counted once.
std::set<std::string> commands_of(const PermissionManifest& m) {
  std::set<std::string> out;
  for (const auto& [id, p] : m.permissions) {
    out.insert(p.allowed_commands.begin(), p.allowed_commands.end());
    out.insert(p.denied_commands.begin(), p.denied_commands.end());
  }
  return out;
}

TEST(Catalogue, ManifestSizes) {
  struct Row {
    const char* key;
    std::size_t commands, permissions, defaults;
  };
  // Permissions are twice the commands in every manifest except dialog, whose four extra ask and
  // confirm permissions give 3 x 2 + 4 = 10, and core, which has none of its own.
  const Row rows[] = {
      {"autostart", 3, 6, 3},      {"core", 0, 0, 9},           {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},    {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},     {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28}, {"dialog", 3, 10, 3},
      {"notification", 16, 32, 16}, {"updater", 4, 8, 4},
  };
  const PermissionCatalogue cat = build_permission_catalogue();
  ASSERT_EQ(cat.size(), std::size(rows));
  std::size_t total = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    ASSERT_TRUE(cat.contains(r.key));
    const PermissionManifest& m = cat.at(r.key);
    EXPECT_EQ(commands_of(m).size(), r.commands);
    EXPECT_EQ(m.permissions.size(), r.permissions);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->members.size(), r.defaults);
    total += m.permissions.size();
  }
  // Sum of the permissions column: 6+0+30+8+10+44+16+2+24+36+156+10+32+8 = 382.
  EXPECT_EQ(total, 382u);
}

TEST(Catalogue, PairRuleAndPlainPermissions) {
  const std::set<std::string> dialog_extras = {"allow-ask", "deny-ask", "allow-confirm", "deny-confirm"};
  for (const auto& [key, m] : build_permission_catalogue()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    for (const std::string& c : commands_of(m)) {
      EXPECT_TRUE(m.permissions.contains("allow-" + dashed(c))) << c;
      EXPECT_TRUE(m.permissions.contains("deny-" + dashed(c))) << c;
    }
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(p.identifier, id);
      EXPECT_EQ(id.find(':'), std::string::npos);
      // Each permission names exactly one command, allowed for an allow- id and denied for a deny-
      // id.
      EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u);
      const bool allow = id.starts_with("allow-");
      EXPECT_EQ(p.allowed_commands.size(), allow ? 1u : 0u);
      const std::string command = allow ? p.allowed_commands[0] : p.denied_commands[0];
      // The dialog's ask and confirm permissions are the one exception to the id naming rule: all
      // four name the message command.
      if (key == "dialog" && dialog_extras.contains(id))
        EXPECT_EQ(command, "message");
      else
        EXPECT_EQ(id, (allow ? "allow-" : "deny-") + dashed(command));
      // None of the optional fields is set on any permission.
      EXPECT_FALSE(p.description || p.allowed_scopes || p.denied_scopes || p.platforms || p.version);
    }
  }
}

TEST(Catalogue, DefaultSetsNameOnlyAllowPermissions) {
  const PermissionCatalogue cat = build_permission_catalogue();
  for (const auto& [key, m] : cat) {
    SCOPED_TRACE(key);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    for (const std::string& member : m.default_set->members) {
      if (key == "core") {
        // The core manifest is only the sum of its nine parts' default sets.
        ASSERT_TRUE(member.starts_with("core:") && member.ends_with(":default")) << member;
        // Dropping the eight characters of ":default" must leave a catalogue key, e.g.
        // "core:path:default" gives "core:path".
        EXPECT_TRUE(cat.contains(member.substr(0, member.size() - 8))) << member;
      } else {
        EXPECT_TRUE(member.starts_with("allow-")) << member;
        EXPECT_TRUE(m.permissions.contains(member)) << member;
      }
    }
  }
  const auto& dialog = cat.at("dialog").default_set->members;
  EXPECT_EQ(std::set<std::string>(dialog.begin(), dialog.end()),
            (std::set<std::string>{"allow-message", "allow-save", "allow-open"}));
}

TEST(Expansion, NamesToCommands) {
  struct Case {
    const char* name;
    std::set<std::string> allowed;
    std::set<std::string> denied;
  };
  // Command names are built as "plugin:", the manifest key without any "core:" prefix, "|" and the
  // command, so core:window:allow-set-progress-bar gives plugin:window|set_progress_bar.
  const Case cases[] = {
      {"dialog:default", {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}, {}},
      {"dialog:allow-ask", {"plugin:dialog|message"}, {}},
      {"dialog:allow-confirm", {"plugin:dialog|message"}, {}},
      {"dialog:deny-confirm", {}, {"plugin:dialog|message"}},
      {"core:window:allow-set-progress-bar", {"plugin:window|set_progress_bar"}, {}},
      {"core:webview:default",
       {"plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
        "plugin:webview|internal_toggle_devtools"},
       {}},
      {"updater:default",
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install"},
       {}},
  };
  const PermissionCatalogue cat = build_permission_catalogue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sets = expand_permission(cat, c.name);
    ASSERT_TRUE(sets.has_value());
    EXPECT_EQ(sets->allowed, c.allowed);
    EXPECT_EQ(sets->denied, c.denied);
  }
  // An unknown manifest or permission, a missing or empty part, or an extra segment after the
  // permission all fail to expand.
  for (const char* unknown : {"nope:default", "dialog:allow-nothing", "dialog", "core:window:", ":default",
                              "core:window:allow-show:x"})
    EXPECT_FALSE(expand_permission(cat, unknown).has_value()) << unknown;
}

TEST(Expansion, CoreDefaultReachesTheNinePartsDefaults) {
  const PermissionCatalogue cat = build_permission_catalogue();
  const auto core = expand_permission(cat, "core:default");
  ASSERT_TRUE(core.has_value());
  // The nine part defaults list 8+4+5+22+8+1+12+4+28 = 92 members, one command each.
  EXPECT_EQ(core->allowed.size(), 92u);
  EXPECT_TRUE(core->denied.empty());
  std::set<std::string> parts;
  for (const char* part : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    const auto s = expand_permission(cat, std::string("core:") + part + ":default");
    ASSERT_TRUE(s.has_value()) << part;
    parts.insert(s->allowed.begin(), s->allowed.end());
  }
  EXPECT_EQ(core->allowed, parts);
  // The window default reads state but does not move or show windows.
  EXPECT_TRUE(core->allowed.contains("plugin:window|internal_toggle_maximize"));
  for (const char* c : {"show", "hide", "set_focus", "unminimize", "start_dragging"})
    EXPECT_FALSE(core->allowed.contains(std::string("plugin:window|") + c)) << c;
}

}  // namespace
}  // namespace cv::config
