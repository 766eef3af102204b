#pragma once
// The configuration fixed when the program is built: identity, build and packaging settings, the
// settings the webview shell applies, plugin settings and the package details. Built once with the
// application context and read-only afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/core/json.hpp"
#include "cv/core/semver.hpp"

namespace cv::config {

inline constexpr std::string_view kProductName = "澜岑AI助手";
inline constexpr std::string_view kVersion = "0.3.23";
inline constexpr std::string_view kIdentifier = "com.corvane.desktop";

using cv::SemVer;
using cv::parse_semver;

// Package kind named by the last three letters of the package-kind marker.
enum class PackageKind { deb, rpm, appimage, msi, nsis };

// The 27-byte marker whose last three letters the packaging step rewrites; this build's ends "APP".
std::string_view package_kind_marker();
std::optional<PackageKind> package_kind_from_marker(std::string_view marker);

struct BuildSettings {
  std::string dev_url;        // development server address
  std::string frontend_dist;  // web interface build output, relative to the config folder
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;
};

struct WindowsBundleSettings {
  bool sign = false;
  std::string webview_install_mode;  // how the web runtime gets installed
  bool allow_downgrades = true;
};

struct BundleSettings {
  bool active = true;
  std::string targets;  // "all"
  std::vector<std::string> icons;
  bool create_updater_artifacts = false;
  bool use_local_tools_dir = true;
  std::optional<std::string> publisher, homepage, copyright, license, license_file, category,
      short_description, long_description;
  std::vector<std::string> file_associations, resources, external_bin;
  WindowsBundleSettings windows;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool dangerous_disable_asset_csp_modification = false;
  bool freeze_prototype = false;
  AssetProtocol asset_protocol;
  std::optional<std::string> isolation;  // folder of an isolating frame; none: pages call directly
  std::vector<std::string> capabilities;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

struct AppSettings {
  std::vector<Json> windows;     // none declared: the setup hook creates them in code
  std::optional<Json> tray_icon; // none declared: the tray is built in code
  bool with_global_script = true;
  bool macos_private_api = true;
  bool enable_gtk_app_id = false;
  SecuritySettings security;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  BuildSettings build;
  BundleSettings bundle;
  AppSettings app;
  // Plugin name -> settings. Exactly one entry, "updater": {"endpoints", "pubkey", "windows"}.
  std::map<std::string, Json> plugins;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// The manifest URL and minisign public key this binary was built with.
std::string_view update_endpoint();
std::string_view update_pubkey();

AppConfiguration build_app_configuration();
PackageDetails build_package_details(const AppConfiguration& config);

}  // namespace cv::config
