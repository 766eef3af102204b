/*
 * Checks the values that build_app_configuration and build_package_details produce, the shape of
 * the updater plugin entry, the two layers of base64 in the update public key, strict version
 * parsing, and how a package-kind marker maps to a PackageKind. Each test builds its own
 * configuration, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "cv/config/app_config.hpp"

namespace cv::config {
namespace {

// Decodes standard base64 by shifting six bits per character into acc and emitting a byte whenever
// eight or more bits are pending; for example "QUJD" gives 24 bits and so three bytes. Decoding
// stops at the first '=', and any character outside the alphabet, a newline included, turns the
// whole result into "<invalid>". Only the low bits of acc are read, so bits shifted out of the
// 32-bit value do not matter.
std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) return "<invalid>";
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(AppConfig, IdentityAndPackageDetails) {
  const AppConfiguration c = build_app_configuration();
  const PackageDetails p = build_package_details(c);
  EXPECT_EQ(c.product_name, "澜岑AI助手");
  // size() counts bytes, so this pins the stored UTF-8 encoding as well as the text.
  EXPECT_EQ(c.product_name.size(), 14u);
  EXPECT_EQ(c.identifier, "com.corvane.desktop");
  EXPECT_FALSE(c.main_binary_name.has_value());
  EXPECT_EQ(p.name, c.product_name);
  EXPECT_EQ(p.version, (SemVer{0, 3, 23, "", ""}));
  EXPECT_EQ(p.version.to_string(), "0.3.23");
  EXPECT_EQ(p.package_name, "corvane-desktop");
  EXPECT_EQ(p.description.size(), 82u);
  EXPECT_TRUE(p.description.starts_with("Corvane desktop shell ("));
  EXPECT_TRUE(p.description.ends_with(") — supervises the @corvane/core Node server sidecar"));
  EXPECT_EQ(p.authors.size(), 1u);
}

TEST(AppConfig, UpdaterIsTheOnlyPluginEntry) {
  const AppConfiguration c = build_app_configuration();
  ASSERT_EQ(c.plugins.size(), 1u);
  const Json& u = c.plugins.at("updater");
  ASSERT_TRUE(u.is_object());
  // Exactly three keys: endpoints, pubkey and windows, each checked below.
  EXPECT_EQ(u.size(), 3u);
  ASSERT_TRUE(u.at("endpoints").is_array());
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  EXPECT_EQ(u.at("endpoints")[0], std::string(update_endpoint()));
  EXPECT_FALSE(update_endpoint().empty());
  EXPECT_EQ(u.at("pubkey"), std::string(update_pubkey()));
  EXPECT_EQ(u.at("windows"), (Json{{"installMode", "passive"}}));
}

TEST(AppConfig, PublicKeyIsABase64MinisignPublicKeyFile) {
  // Two lines: the untrusted comment, then base64 of "Ed", an 8-byte key id and a 32-byte key.
  const std::string_view key = update_pubkey();
  EXPECT_EQ(key.size(), 152u);
  const std::string text = base64_decode(key);
  ASSERT_TRUE(text.ends_with("\n")) << text;
  const auto nl = text.find('\n');
  // If the first newline is also the last byte, the decoded text has only one line.
  ASSERT_NE(nl, text.size() - 1) << "only one line";
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  // Takes the second line without its trailing newline: for "ab\ncd\n", nl is 2 and the length is
  // 6 - 2 - 2 = 2, giving "cd".
  const std::string key_line = text.substr(nl + 1, text.size() - nl - 2);
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "more than two lines";
  const std::string raw = base64_decode(key_line);
  EXPECT_EQ(raw.size(), 42u);
  EXPECT_TRUE(raw.starts_with("Ed"));
}

TEST(SemVerParse, StrictForm) {
  struct Case {
    const char* text;
    std::optional<SemVer> want;
  };
  // The two large cases bound the major number: the first is the largest value that fits in 64
  // unsigned bits and parses, and one more overflows and is rejected.
  const Case cases[] = {
      {"0.3.23", SemVer{0, 3, 23, "", ""}},
      {"1.2.3-beta.1+build.5", SemVer{1, 2, 3, "beta.1", "build.5"}},
      {"1.2.3+b-1", SemVer{1, 2, 3, "", "b-1"}},
      {"1.2.3-rc-1", SemVer{1, 2, 3, "rc-1", ""}},
      {"18446744073709551615.0.0", SemVer{18446744073709551615ULL, 0, 0, "", ""}},
      {"18446744073709551616.0.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-a_b", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"../../1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text), c.want);
    if (c.want) {
      // Every accepted text must print back unchanged, so no valid case uses a form that to_string
      // would write differently.
      EXPECT_EQ(parse_semver(c.text)->to_string(), c.text);
    }
  }
}

TEST(PackageKind, MarkerNamesTheKindByItsLastLetters) {
  EXPECT_EQ(package_kind_marker().size(), 27u);
  // The compiled-in marker itself must read as the AppImage kind.
  EXPECT_EQ(package_kind_from_marker(package_kind_marker()), PackageKind::appimage);
  // Only the three letters after the shared prefix pick the kind, so NSS names nsis; unknown
  // letters and a two-letter text give no kind.
  const std::pair<const char*, std::optional<PackageKind>> cases[] = {
      {"__CORVANE_PACKAGE_KIND__DEB", PackageKind::deb},  {"__CORVANE_PACKAGE_KIND__RPM", PackageKind::rpm},
      {"__CORVANE_PACKAGE_KIND__APP", PackageKind::appimage}, {"__CORVANE_PACKAGE_KIND__MSI", PackageKind::msi},
      {"__CORVANE_PACKAGE_KIND__NSS", PackageKind::nsis}, {"__CORVANE_PACKAGE_KIND__XYZ", std::nullopt},
      {"AP", std::nullopt},
  };
  for (const auto& [marker, kind] : cases) EXPECT_EQ(package_kind_from_marker(marker), kind) << marker;
}

}  // namespace
}  // namespace cv::config
