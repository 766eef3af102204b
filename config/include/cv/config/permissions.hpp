#pragma once
// The permission catalogue: one manifest per plugin (and per part of "core"), saying which command
// each permission allows or denies and which permissions form the plugin's default set.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cv/core/json.hpp"

namespace cv::config {

struct Permission {
  std::string identifier;  // never holds a colon
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<Json>> allowed_scopes;
  std::optional<std::vector<Json>> denied_scopes;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of the same manifest, or full names ("core:path:default") in the "core" manifest.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<Json> global_scope_schema;
};

// Plugin key ("dialog", "core:window", ...) -> manifest.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// The fourteen manifests of the plugins this shell registers.
PermissionCatalogue build_permission_catalogue();

// "plugin:<plugin>|<command>", where a part "core:<P>" of the core plugin counts as plugin P.
std::string full_command_name(std::string_view plugin_key, std::string_view command);

struct CommandSets {
  std::set<std::string> allowed;  // full command names
  std::set<std::string> denied;
};

// Every command that a permission name ("core:window:allow-show", "dialog:default") reaches
// through the catalogue; nothing when the name or a member of a set it names is unknown.
std::optional<CommandSets> expand_permission(const PermissionCatalogue& catalogue, std::string_view name);

}  // namespace cv::config
