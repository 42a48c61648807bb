// The updater's settings: the product's own pass; everything it cannot use fails the build with
// a message that names the fault.
#include "plugin_test_util.h"

#include "base/base64.h"
#include "context/config.h"
#include "trellis/plugins/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plugins_test {
namespace {

using trellis::plugins::InstallMode;
using trellis::plugins::parse_updater_config;
using ::testing::HasSubstr;

json::value product_settings() {
  return context::make_plugin_settings(context::compiled_deployment()).at("updater");
}

TEST(UpdaterSettings, TheProductsOwnAreAccepted) {
  json::value s = product_settings();
  auto config = parse_updater_config(&s);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->endpoints,
            std::vector<std::string>{"https://" + context::compiled_deployment().maker_domain +
                                     "/updates/pelm/windows/latest.json"});
  EXPECT_EQ(trellis::plugins::minisign::key_id_text(config->pubkey.key_id), "1FB9043B57D001FF");
  EXPECT_TRUE(config->require_signed_version);
  EXPECT_EQ(config->install_mode, InstallMode::passive);
}

json::value with(std::string_view key, json::value value) {
  json::value s = product_settings();
  s.as_object()[key] = std::move(value);
  return s;
}

json::value without(std::string_view key) {
  json::value s = product_settings();
  s.as_object().erase(key);
  return s;
}

std::string key_file(std::string_view key_line) {
  return base::base64_encode("untrusted comment: minisign public key 0\n" + std::string(key_line) +
                             "\n");
}

TEST(UpdaterSettings, RefusesWhatItCannotUse) {
  // A valid key line with the algorithm bytes changed, and one cut short.
  auto line = *base::base64_decode("RWT/AdBXOwS5HyleZarNfE47WX1v97O6aDo5dEvSreDqtUDwpefNHf9J");
  std::string other_algorithm = "EX" + line.substr(2);
  struct Row {
    const char* name;
    json::value settings;
    const char* error;
  };
  const Row rows[] = {
      {"no settings", nullptr, "needs its settings"},
      {"no endpoints", without("endpoints"), "`endpoints` must be an array"},
      {"empty endpoints", with("endpoints", json::array()), "at least one URL"},
      {"http endpoint", with("endpoints", json::array{"http://zentrova.art/latest.json"}),
       "is not an https URL"},
      {"not a URL", with("endpoints", json::array{"latest.json"}), "not a URL"},
      {"user info", with("endpoints", json::array{"https://u:p@zentrova.art/x"}),
       "is not an https URL"},
      {"no key", without("pubkey"), "`pubkey` must be"},
      {"key not Base64", with("pubkey", "not base64!"), "`pubkey` is not Base64"},
      {"key of one line", with("pubkey", json::string(base::base64_encode("RWT/AdBX"))), "a comment line"},
      {"key of another algorithm", with("pubkey", json::string(key_file(base::base64_encode(other_algorithm)))),
       "not an Ed25519"},
      {"key cut short", with("pubkey", json::string(key_file(base::base64_encode(line.substr(0, 30))))),
       "30 bytes long"},
      {"flag as text", with("requireSignedVersion", "true"), "must be true or false"},
      {"install mode", with("windows", {{"installMode", "silent"}}), "\"silent\""},
      {"windows not an object", with("windows", "passive"), "`windows` must be an object"},
      {"unknown windows key", with("windows", {{"installMode", "quiet"}, {"args", "/S"}}),
       "unknown key `args`"},
      {"misspelt key", with("requireSignedversion", false), "unknown key `requireSignedversion`"},
  };
  for (const auto& row : rows) {
    auto config = parse_updater_config(row.settings.is_null() ? nullptr : &row.settings);
    ASSERT_FALSE(config.ok()) << row.name;
    EXPECT_THAT(config.error(), HasSubstr(row.error)) << row.name;
  }
  for (const char* mode : {"passive", "basicUi", "quiet"}) {
    json::value s = with("windows", {{"installMode", mode}});
    EXPECT_TRUE(parse_updater_config(&s).ok()) << mode;
  }
  json::value minimal = without("windows");
  minimal.as_object().erase("requireSignedVersion");
  auto config = parse_updater_config(&minimal);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_FALSE(config->require_signed_version);
}

TEST(UpdaterSettings, BadSettingsFailTheBuild) {
  Fixture f;
  f.builder.plugin(trellis::plugins::make_updater());
  auto c = trellis_test::make_config();
  c.plugin_settings["updater"] = with("endpoints", json::array{"http://zentrova.art/"});
  auto built = f.builder.build(std::move(c), f.host);
  ASSERT_FALSE(built.ok());
  EXPECT_THAT(built.error(), HasSubstr("plugin `updater` failed to initialize"));
  EXPECT_THAT(built.error(), HasSubstr("not an https URL"));
}

}  // namespace
}  // namespace plugins_test
