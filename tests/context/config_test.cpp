/*
 * Checks that the configuration builders produce their output byte for byte: the content security
 * policy and plugin settings built from deployment settings, the compiled updater key's file
 * layout, the identity and main-window defaults, and the build locations. Each test calls one
 * builder with fixed or compiled input and compares exact strings or fields.
 */
#include "context/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.h"

namespace context {
namespace {

TEST(Config, ContentSecurityPolicyByteForByte) {
  // The fields are the maker domain, the server host and the updater key. The key is left empty
  // because the policy does not use it.
  const DeploymentSettings d{"zentrova.art", "pelm.zentrova.art", ""};
  // connect-src lists https and wss for both hosts, plus the local development server over http
  // and ws.
  EXPECT_EQ(make_content_security_policy(d),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; connect-src 'self' https://zentrova.art "
            "https://pelm.zentrova.art http://127.0.0.1:1420 ws://127.0.0.1:1420 "
            "wss://zentrova.art wss://pelm.zentrova.art; object-src 'none'; frame-src 'self'; "
            "base-uri 'self'; form-action 'self'");
  // The compiled deployment is the default one unless the build was configured otherwise.
  EXPECT_EQ(compiled_deployment().maker_domain, "zentrova.art");
  EXPECT_EQ(compiled_deployment().server_host, "pelm.zentrova.art");
}

TEST(Config, PluginSettingsJsonByteForByte) {
  // The key "KEY" appears unchanged as "pubkey" in the updater settings below.
  const DeploymentSettings d{"zentrova.art", "pelm.zentrova.art", "KEY"};
  auto settings = make_plugin_settings(d);
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(boost::json::serialize(settings.at("deep-link")),
            R"({"desktop":{"schemes":["zentrova-pelm"]}})");
  // The update endpoint is built from the maker domain, and signed versions are required.
  EXPECT_EQ(boost::json::serialize(settings.at("updater")),
            R"({"endpoints":["https://zentrova.art/updates/pelm/windows/latest.json"],)"
            R"("pubkey":"KEY","requireSignedVersion":true,"windows":{"installMode":"passive"}})");
}

// The compiled key is Base64 of a two-line key file: a comment line starting with "untrusted
// comment: ", then a key line. The 152 characters decode without padding to 114 bytes.
TEST(Config, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string& key = compiled_deployment().updater_pubkey;
  ASSERT_EQ(key.size(), 152u);
  auto decoded = base::base64_decode(key);
  ASSERT_TRUE(decoded);
  const auto first_break = decoded->find('\n');
  ASSERT_NE(first_break, std::string::npos);
  EXPECT_EQ(decoded->rfind("untrusted comment: ", 0), 0u);
  // Everything after the first line break is the key line, including its final line end.
  const std::string key_line = decoded->substr(first_break + 1);
  // "RW" + Base64 of algorithm "Ed", key id and the 32-byte key, then the final line end.
  EXPECT_EQ(key_line.size(), 57u);
  EXPECT_EQ(key_line.rfind("RW", 0), 0u);
  EXPECT_EQ(key_line.back(), '\n');
  // The final line end is dropped before decoding. The remaining 56 Base64 characters decode to 42
  // bytes: 2 for the algorithm, 32 for the key, and the 8 between them for the key id.
  auto raw = base::base64_decode(key_line.substr(0, 56));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
}

TEST(Config, IdentityWindowAndPackage) {
  const Identity id = make_identity();
  EXPECT_EQ(id.product_name, "Zentrova Pelm");
  EXPECT_EQ(id.version, "1.16.1");
  EXPECT_EQ(id.identifier, "art.zentrova.pelm");
  const MainWindowSettings w = make_main_window_settings(id);
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Zentrova Pelm");
  EXPECT_EQ(w.size, (Size{1440, 940}));
  EXPECT_EQ(w.min_size, (Size{1000, 700}));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.drag_drop_handling);
  EXPECT_EQ(w.background, (Rgba{25, 17, 14, 255}));
  const PackageDetails p = make_package_details(id);
  EXPECT_EQ(p.package_name, "zentrova-pelm");
  // The version is packed as major*10000 + minor*100 + patch, so 1, 16 and 1 give 11601.
  EXPECT_EQ(p.major * 10000 + p.minor * 100 + p.patch, 11601u);
  // Only the last bundle icon is checked.
  EXPECT_EQ(make_bundle_icons().back(), "icons/icon.ico");
}

TEST(Config, BuildLocationsAreTheDevelopmentServerAndThePageFolderSetting) {
  const BuildLocations build = make_build_locations();
  EXPECT_EQ(build.dev_url, "http://127.0.0.1:1420/");
  // The folder the build packed, as the build setting names it ("console" unless changed).
  EXPECT_EQ(build.frontend_dist, PELM_TEST_PAGE_FOLDER_SETTING);
}

}  // namespace
}  // namespace context
