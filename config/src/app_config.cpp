/*
 * Supplies the fixed application configuration and package details, plus a marker string that
 * tells which package kind the binary belongs to. build_app_configuration fills product identity,
 * build paths, bundle settings and an updater plugin entry from build_settings.
 * build_package_details then derives package metadata from that configuration and aborts when
 * parse_semver rejects the version.
 */
#include "cv/config/app_config.hpp"

#include <cstdlib>
#include <cstdio>

#include "cv/config/build_settings.hpp"

namespace cv::config {
namespace {

// Read through a volatile pointer so the packaging step's rewrite of these bytes is what we see.
[[gnu::used]] char g_package_kind_marker[] = "__CORVANE_PACKAGE_KIND__APP";

}  // namespace

std::string_view package_kind_marker() {
  // The copy is static, so the returned view stays valid after return, and each call rewrites the
  // same buffer. The view drops the trailing NUL, so its size is sizeof minus one.
  static char copy[sizeof g_package_kind_marker];
  const volatile char* src = g_package_kind_marker;
  // Reading each byte through the volatile pointer stops the compiler from folding the array's
  // initial contents into the result.
  for (std::size_t i = 0; i < sizeof copy; ++i) copy[i] = src[i];
  return std::string_view(copy, sizeof copy - 1);
}

std::optional<PackageKind> package_kind_from_marker(std::string_view marker) {
  // Only the last three characters decide. The marker as compiled ends in "APP" and maps to
  // appimage; a shorter marker or any other tail gives nullopt.
  if (marker.size() < 3) return std::nullopt;
  const std::string_view tail = marker.substr(marker.size() - 3);
  if (tail == "DEB") return PackageKind::deb;
  if (tail == "RPM") return PackageKind::rpm;
  if (tail == "APP") return PackageKind::appimage;
  if (tail == "MSI") return PackageKind::msi;
  if (tail == "NSS") return PackageKind::nsis;
  return std::nullopt;
}

std::string_view update_endpoint() { return build_settings::kUpdateEndpoint; }
std::string_view update_pubkey() { return build_settings::kUpdatePubkey; }

AppConfiguration build_app_configuration() {
  AppConfiguration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);

  c.build.dev_url = "http://localhost:8080/";
  c.build.frontend_dist = "../../portal/dist";

  c.bundle.active = true;
  c.bundle.targets = "all";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.windows.webview_install_mode = "downloadBootstrapper(silent)";

  // The updater entry holds the endpoint as a one-element array, the public key, and a Windows
  // install mode of "passive".
  c.plugins.emplace("updater", Json{{"endpoints", Json::array({std::string(update_endpoint())})},
                                    {"pubkey", std::string(update_pubkey())},
                                    {"windows", Json{{"installMode", "passive"}}}});
  return c;
}

PackageDetails build_package_details(const AppConfiguration& config) {
  PackageDetails p;
  p.name = config.product_name;
  auto version = parse_semver(config.version);
  if (!version) {
    // The version is a constant of this file; a bad one is a build mistake, not a run-time state.
    std::fprintf(stderr, "invalid application version %s\n", config.version.c_str());
    std::abort();
  }
  p.version = *version;
  p.authors = {"Corvane"};
  p.description = "Corvane desktop shell (WKGTK) — supervises the @corvane/core Node server sidecar";
  p.package_name = "corvane-desktop";
  return p;
}

}  // namespace cv::config
