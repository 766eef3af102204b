#include "cv/config/app_config.hpp"

#include <cstdlib>
#include <cstdio>

#include "cv/config/build_settings.hpp"

namespace cv::config {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release have no leading zero.
bool identifiers(std::string_view s, bool pre) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Read through a volatile pointer so the packaging step's rewrite of these bytes is what we see.
[[gnu::used]] char g_package_kind_marker[] = "__CORVANE_PACKAGE_KIND__APP";

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto ma = number(core.substr(0, d1));
  auto mi = number(core.substr(d1 + 1, d2 - d1 - 1));
  auto pa = number(core.substr(d2 + 1));
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string_view package_kind_marker() {
  static char copy[sizeof g_package_kind_marker];
  const volatile char* src = g_package_kind_marker;
  for (std::size_t i = 0; i < sizeof copy; ++i) copy[i] = src[i];
  return std::string_view(copy, sizeof copy - 1);
}

std::optional<PackageKind> package_kind_from_marker(std::string_view marker) {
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
