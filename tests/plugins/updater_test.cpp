// The updater's settings: the product's own pass; everything it cannot use fails the build with
// a message that names the fault.
#include "plugin_test_util.h"

#include "base/base64.h"
#include "context/config.h"
#include "trellis/plugins/semver.h"
#include "trellis/plugins/update_manifest.h"
#include "trellis/plugins/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plugins_test {
namespace {

using trellis::plugins::InstallMode;
using trellis::plugins::parse_updater_config;
using ::testing::HasSubstr;

// The updater entry of the settings built from the compiled deployment; with and without each
// start from a fresh copy of it.
json::value product_settings() {
  return context::make_plugin_settings(context::compiled_deployment()).at("updater");
}

TEST(UpdaterSettings, TheProductsOwnAreAccepted) {
  json::value s = product_settings();
  auto config = parse_updater_config(&s);
  ASSERT_TRUE(config.ok()) << config.error();
  // The only endpoint is built from the deployment's maker_domain.
  EXPECT_EQ(config->endpoints,
            std::vector<std::string>{"https://" + context::compiled_deployment().maker_domain +
                                     "/updates/pelm/windows/latest.json"});
  // The compiled key's id as key_id_text prints it.
  EXPECT_EQ(trellis::plugins::minisign::key_id_text(config->pubkey.key_id), "1FB9043B57D001FF");
  EXPECT_TRUE(config->require_signed_version);
  EXPECT_EQ(config->install_mode, InstallMode::passive);
}

// The product settings with one key set to value, added if it was absent.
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

// A public-key file of a comment line and the given key line, Base64-encoded as the pubkey setting
// holds it.
std::string key_file(std::string_view key_line) {
  return base::base64_encode("untrusted comment: minisign public key 0\n" + std::string(key_line) +
                             "\n");
}

TEST(UpdaterSettings, RefusesWhatItCannotUse) {
  // A valid key line with the algorithm bytes changed, and one cut short.
  auto line = *base::base64_decode("RWT/AdBXOwS5HyleZarNfE47WX1v97O6aDo5dEvSreDqtUDwpefNHf9J");
  // Same length as line, with only the first two bytes changed to "EX".
  std::string other_algorithm = "EX" + line.substr(2);
  struct Row {
    const char* name;
    json::value settings;
    const char* error;
  };
  // Each row breaks one thing in otherwise valid settings; the error must name it.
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
    // The null row stands for absent settings and reaches the parser as a null pointer.
    auto config = parse_updater_config(row.settings.is_null() ? nullptr : &row.settings);
    ASSERT_FALSE(config.ok()) << row.name;
    EXPECT_THAT(config.error(), HasSubstr(row.error)) << row.name;
  }
  // The three install modes that parse; any other text is refused, as the "silent" row shows.
  for (const char* mode : {"passive", "basicUi", "quiet"}) {
    json::value s = with("windows", {{"installMode", mode}});
    EXPECT_TRUE(parse_updater_config(&s).ok()) << mode;
  }
  // windows and requireSignedVersion are optional; without the flag no version has to be signed.
  json::value minimal = without("windows");
  minimal.as_object().erase("requireSignedVersion");
  auto config = parse_updater_config(&minimal);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_FALSE(config->require_signed_version);
}

TEST(UpdaterSettings, BadSettingsFailTheBuild) {
  Fixture f;
  // make_updater without arguments reads only its settings from the configuration.
  f.builder.plugin(trellis::plugins::make_updater());
  auto c = trellis_test::make_config();
  c.plugin_settings["updater"] = with("endpoints", json::array{"http://zentrova.art/"});
  auto built = f.builder.build(std::move(c), f.host);
  ASSERT_FALSE(built.ok());
  // The build error names the plugin and keeps the parser's message.
  EXPECT_THAT(built.error(), HasSubstr("plugin `updater` failed to initialize"));
  EXPECT_THAT(built.error(), HasSubstr("not an https URL"));
}

TEST(UpdaterSettings, AnApplicationVersionThatIsNotSemanticCannotBeCompared) {
  Fixture f;
  f.builder.plugin(trellis::plugins::make_updater());
  auto c = granting({"plugin:updater|check", "plugin:updater|install"});
  // "1.16" has no patch number, so check cannot compare it.
  c.version = "1.16";
  c.plugin_settings["updater"] = product_settings();
  trellis::App app = f.build(std::move(c));
  f.run(app, [&](HeadlessHost& h) {
    EXPECT_THAT(call(h, "plugin:updater|check").error(), HasSubstr("`1.16` is not a semantic version"));
    // install still refuses first because nothing was downloaded.
    EXPECT_THAT(call(h, "plugin:updater|install", {{"rid", 1}}).error(),
                HasSubstr("download it first"));
    h.request_exit(0);
  });
}

TEST(SemVer, ReadsAndOrdersVersions) {
  // Missing or extra parts, leading zeros, empty or malformed prerelease and build parts, a
  // doubled "v", signs or letters in the numbers, and a major number too large for 64 bits: all
  // refused.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3-a b", "vv1.2.3", "1.2.-3", "a.b.c",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(trellis::plugins::parse_semver(bad).has_value()) << bad;
  }
  // semver.org's own order, then the ordinary ones; each is lower than the next.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.9.0",         "1.10.0",           "1.16.1",
                         "v1.17.0",      "2.0.0"};
  // Each adjacent pair is compared both ways; 1.9.0 < 1.10.0 and beta.2 < beta.11 show numeric
  // parts compare as numbers.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = trellis::plugins::parse_semver(order[i]);
    auto b = trellis::plugins::parse_semver(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
    EXPECT_LT(trellis::plugins::compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(trellis::plugins::compare(*b, *a), 0) << order[i + 1] << " > " << order[i];
  }
  auto with_build = trellis::plugins::parse_semver("1.2.3+build.7");
  auto plain = trellis::plugins::parse_semver("v1.2.3");
  ASSERT_TRUE(with_build && plain);
  // compare ignores build metadata and the "v" prefix, so these two rank equal.
  EXPECT_EQ(trellis::plugins::compare(*with_build, *plain), 0) << "build metadata has no rank";
}

// A manifest with one windows-x86_64 entry; the version can be varied.
std::string manifest_text(json::object platform, std::string version = "1.17.0") {
  return json::serialize(json::object{{"version", version},
                                      {"notes", "고침"},
                                      {"pub_date", "2025-01-02T03:04:05Z"},
                                      {"platforms", {{"windows-x86_64", platform}}}});
}

TEST(UpdateManifest, ReadsTheEntryOfThePlatform) {
  // A well-formed signature file; the manifest reader checks its form, not what it signs.
  const std::string sig = base::base64_encode(
      "untrusted comment: x\n" + base::base64_encode("ED" + std::string(72, 'k')) +
      "\ntrusted comment: version:1.17.0\n" + base::base64_encode(std::string(64, 'g')) + "\n");
  json::object good{{"url", "https://zentrova.art/updates/pelm/Pelm 1.17.0.exe"},
                    {"signature", sig}};
  auto m = trellis::plugins::parse_update_manifest(manifest_text(good), "windows-x86_64");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "1.17.0");
  // The space in the package URL comes back percent-encoded as %20.
  EXPECT_EQ(m->url, "https://zentrova.art/updates/pelm/Pelm%201.17.0.exe");
  EXPECT_EQ(m->notes, "고침");
  EXPECT_EQ(m->signature.trusted_comment, "version:1.17.0");

  struct Row {
    const char* name;
    std::string text;
    const char* target;
    const char* error;
  };
  // Each row breaks the manifest one way; the last uses a notes value that is a number.
  const Row rows[] = {
      {"not JSON", "{", "windows-x86_64", "not a JSON object"},
      {"no version", R"({"platforms": {}})", "windows-x86_64", "no version"},
      {"bad version", manifest_text(good, "1.17"), "windows-x86_64", "not a semantic version"},
      {"other platform", manifest_text(good), "linux-x86_64", "no package for the platform"},
      {"http package", manifest_text({{"url", "http://zentrova.art/p.exe"}, {"signature", sig}}),
       "windows-x86_64", "no https URL"},
      {"no signature", manifest_text({{"url", "https://zentrova.art/p.exe"}}), "windows-x86_64",
       "not Base64"},
      {"signature not a signature",
       manifest_text({{"url", "https://zentrova.art/p.exe"}, {"signature", base::base64_encode("x")}}),
       "windows-x86_64", "the package's signature"},
      {"notes not text",
       json::serialize(json::object{{"version", "1.0.0"}, {"notes", 3}, {"platforms", {}}}),
       "windows-x86_64", "`notes` is not a text"},
  };
  for (const auto& row : rows) {
    auto r = trellis::plugins::parse_update_manifest(row.text, row.target);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_THAT(r.error(), HasSubstr(row.error)) << row.name;
  }
}

TEST(UpdateManifest, TheVersionASignatureNames) {
  struct Row {
    const char* comment;
    const char* version;  // nullptr: names none
  };
  // Fields may be split by tabs or spaces; a version given twice the same counts once, two
  // different versions name none, and "myversion:" or an empty value do not count.
  const Row rows[] = {
      {"version:1.17.0", "1.17.0"},
      {"timestamp:1717000000\tfile:pelm-setup.exe\tversion:1.17.0", "1.17.0"},
      {"timestamp:1 file:a.exe version:v1.17.0-rc.1", "v1.17.0-rc.1"},
      {"version:1.17.0 version:1.17.0", "1.17.0"},
      {"timestamp:1717000000\tfile:pelm-setup.exe\thashed", nullptr},
      {"version:", nullptr},
      {"myversion:1.17.0", nullptr},
      {"version:1.17.0 version:1.18.0", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    trellis::plugins::minisign::Signature sig;
    sig.trusted_comment = row.comment;
    auto v = trellis::plugins::signed_version(sig);
    if (row.version) {
      // On failure the error text is compared instead, so the mismatch message shows why.
      EXPECT_EQ(v.ok() ? *v : v.error(), row.version) << row.comment;
    } else {
      EXPECT_FALSE(v.ok()) << row.comment;
    }
  }
  // same_version ignores the "v" prefix but not build metadata, unlike compare, and both sides
  // must be full versions.
  EXPECT_TRUE(trellis::plugins::same_version("v1.17.0", "1.17.0"));
  EXPECT_FALSE(trellis::plugins::same_version("1.17.0", "1.17.0+b"));
  EXPECT_FALSE(trellis::plugins::same_version("1.17.0", "1.17"));
}

}  // namespace
}  // namespace plugins_test
