// The updater against Caddy on loopback with the test CA: the manifest check and its version
// comparison, the package download with its progress and its minisign verification (signatures
// made by the minisign program with a test key), the refusals, and install, which this build
// cannot do.
#include "plugin_test_util.h"
#include "signing_key.h"

#include "tests/support/caddy_server.h"
#include "tests/support/loopback.h"
#include "tests/support/pki.h"
#include "trellis/plugins/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace plugins_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Where the manifest lies in the served folder; SetUp creates its folder and publish writes it
// there.
constexpr const char* kManifestPath = "updates/pelm/windows/latest.json";
// loopback_resolver sends this host name to the local server, so no outside network is used.
const std::string kEndpoint = std::string("https://zentrova.art/") + kManifestPath;

class UpdaterServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    // 307209 bytes (300 × 1024 plus 9); the download test needs at least one Progress event
    // between Started and Finished.
    package_ = std::string(300 * 1024, 'i') + "installer";
    fs::create_directories(site_.path() / "updates/pelm/windows");
    fs::create_directories(site_.path() / "packages");
    test_support::write_file(site_.path() / "packages/pelm-1.17.0.exe", package_);
    // The local server serves site_, so files written there later are seen on the next request.
    auto caddy = test_support::CaddyServer::start(site_.path());
    ASSERT_TRUE(caddy) << caddy.error();
    caddy_ = std::move(*caddy);
  }

  // A signature of `bytes` made by `key` with the trusted comment.
  std::string signature_of(const std::string& bytes, const std::string& comment,
                           const SigningKey& key) {
    // A fixed file in work_, overwritten by each call; sign names the signature after it.
    fs::path file = work_.path() / "to-sign.exe";
    test_support::write_file(file, bytes);
    // The manifest carries the signature file Base64-encoded, as the updater's reader expects.
    return base::base64_encode(key.sign(file, comment));
  }

  void publish(const std::string& version, const std::string& signature,
               const std::string& url = "https://zentrova.art/packages/pelm-1.17.0.exe") {
    // Publishing rewrites the manifest on disk, so a test can publish again during one run and the
    // next check reads the new one.
    json::object manifest{{"version", version},
                          {"notes", "새 기능"},
                          {"pub_date", "2025-03-01T09:00:00Z"},
                          {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
    test_support::write_file(site_.path() / kManifestPath, json::serialize(manifest));
  }

  // require_version feeds requireSignedVersion; the key comes from key_, which signature_of also
  // signs with by default.
  json::value settings(bool require_version = true,
                       json::array endpoints = json::array{json::string(kEndpoint)}) {
    return {{"endpoints", std::move(endpoints)},
            {"pubkey", key_.pubkey_setting()},
            {"requireSignedVersion", require_version},
            {"windows", {{"installMode", "passive"}}}};
  }

  // Runs one application with the updater; `script` drives it.
  void run(json::value plugin_settings, const std::function<void(HeadlessHost&)>& script) {
    trellis::plugins::UpdaterSettings s;
    // The platform key the manifest's "platforms" entry is looked up under.
    s.target = "windows-x86_64";
    // Trusts only the test CA that signed the local server's certificate.
    s.trust_store = net::trust_pem_file(test_support::test_pki().ca_cert);
    s.resolver = test_support::loopback_resolver(caddy_->port());
    // The local server answers every request: the limits only bound a hang.
    s.connect_timeout = kLongWait;
    s.read_timeout = kLongWait;
    Fixture f;
    f.builder.plugin(trellis::plugins::make_updater(std::move(s)));
    // Grants every updater command, so refusals come from the updater and not from permissions.
    auto c = granting({"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                       "plugin:updater|download_and_install"});
    // The application version that check compares the announced one with.
    c.version = "1.16.1";
    c.plugin_settings["updater"] = std::move(plugin_settings);
    trellis::App app = f.build(std::move(c));
    f.run(app, [&](HeadlessHost& h) {
      // script runs inside the app; the exit request after it ends run.
      script(h);
      h.request_exit(0);
    });
  }

  // Proxy settings of the machine running the tests must not reroute loopback requests.
  test_support::ScopedEnv lower_proxy_{"https_proxy", std::nullopt};
  test_support::ScopedEnv upper_proxy_{"HTTPS_PROXY", std::nullopt};
  SigningKey key_;
  test_support::TempDir site_, work_;
  std::string package_;
  std::unique_ptr<test_support::CaddyServer> caddy_;
};

TEST_F(UpdaterServer, CheckComparesTheAnnouncedVersionWithTheApplications) {
  // check does not verify the signature against the package, so one signature serves every version
  // published below.
  const std::string sig = signature_of(package_, "version:1.17.0", key_);
  run(settings(), [&](HeadlessHost& h) {
    publish("1.17.0", sig);
    Answer a = call(h, "plugin:updater|check");
    ASSERT_TRUE(a.ok) << a.error() << "\n" << caddy_->logs();
    const json::object& o = a.value.as_object();
    // rid is an integer identifying this update in later download and install calls.
    EXPECT_TRUE(o.at("rid").is_uint64() || o.at("rid").is_int64());
    EXPECT_EQ(o.at("currentVersion"), "1.16.1");
    EXPECT_EQ(o.at("version"), "1.17.0");
    EXPECT_EQ(o.at("date"), "2025-03-01T09:00:00Z");
    EXPECT_EQ(o.at("body"), "새 기능");
    EXPECT_EQ(o.at("rawJson").at("platforms").at("windows-x86_64").at("signature"),
              json::value(json::string(sig)));

    struct Row {
      const char* version;
      bool newer;
    };
    // Equal, older, a prerelease of the current version and a lower major are not newer; a patch
    // bump, a "v"-prefixed major and a prerelease of a later version are.
    const Row rows[] = {{"1.16.1", false}, {"1.16.0", false}, {"1.16.1-rc.1", false},
                        {"0.99.0", false}, {"1.16.2", true},  {"v2.0.0", true},
                        {"1.17.0-beta.1", true}};
    for (const auto& row : rows) {
      publish(row.version, sig);
      Answer r = call(h, "plugin:updater|check");
      ASSERT_TRUE(r.ok) << row.version << ": " << r.error();
      // An update comes back as an object and no update as something else, so is_object tells
      // whether check found a newer version.
      EXPECT_EQ(r.value.is_object(), row.newer) << row.version;
      if (row.newer) {
        EXPECT_EQ(r.value.at("version"), row.version);
      }
    }
  });
}

TEST_F(UpdaterServer, DownloadVerifiesThePackageAndReportsProgress) {
  // The trusted comment carries other fields before the version; the version field is still found.
  publish("1.17.0", signature_of(package_, "timestamp:1 file:pelm-1.17.0.exe version:1.17.0", key_));
  run(settings(), [&](HeadlessHost& h) {
    Answer checked = call(h, "plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.error();
    json::value rid = checked.value.at("rid");
    // install on an update not yet downloaded is refused.
    EXPECT_THAT(call(h, "plugin:updater|install", {{"rid", rid}}).error(),
                HasSubstr("download it first"));

    // onEvent names channel 41; download events are read from it below.
    Answer got = call(h, "plugin:updater|download", {{"rid", rid}, {"onEvent", {{"__TRELLIS_CHANNEL__", 41}}}});
    ASSERT_TRUE(got.ok) << got.error() << "\n" << caddy_->logs();
    EXPECT_EQ(got.value, json::value(nullptr));
    auto events = h.channel_values("main", 41);
    ASSERT_GE(events.size(), 3u);
    // First comes Started with the full content length, 307209.
    EXPECT_EQ(events.front(), (json::object{{"event", "Started"},
                                            {"data", {{"contentLength", package_.size()}}}}));
    EXPECT_EQ(events.back(), (json::object{{"event", "Finished"}}));
    std::uint64_t total = 0;
    // Every event between first and last is Progress, and their chunk lengths add up to the
    // package size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].at("event"), "Progress");
      total += events[i].at("data").at("chunkLength").to_number<std::uint64_t>();
    }
    EXPECT_EQ(total, package_.size());

    // Verified, but a Windows installer cannot run here.
    EXPECT_THAT(call(h, "plugin:updater|install", {{"rid", rid}}).error(),
                HasSubstr("not available in this build"));
    EXPECT_THAT(call(h, "plugin:updater|download_and_install", {{"rid", rid}}).error(),
                HasSubstr("not available in this build"));
    // An id that check never returned is refused with that id in the message.
    EXPECT_THAT(call(h, "plugin:updater|download", {{"rid", 9999}}).error(),
                HasSubstr("no update has the id 9999"));
  });
}

TEST_F(UpdaterServer, RefusesAPackageWhoseSignatureDoesNotHold) {
  // A second, unrelated key pair whose signatures must not verify against key_'s public key.
  SigningKey other;
  ASSERT_TRUE(other.ok());
  std::string tampered = package_;
  // Changing one byte is enough for the signature to fail.
  tampered[1000] = 'X';
  struct Row {
    const char* name;
    std::string signature;
    bool require_version;
    const char* error;  // nullptr: accepted
  };
  // Each row's signature is made before the app runs; only the row without a version in its
  // comment and with no version required is accepted.
  const Row rows[] = {
      {"a tampered file", signature_of(tampered, "version:1.17.0", key_), true,
       "does not match the file"},
      {"another version named", signature_of(package_, "version:1.18.0", key_), true,
       "names the version 1.18.0, the manifest announces 1.17.0"},
      {"no version named", signature_of(package_, "timestamp:1 file:pelm.exe", key_), true,
       "does not name the version"},
      {"no version named, none required", signature_of(package_, "timestamp:1", key_), false,
       nullptr},
      {"another key", signature_of(package_, "version:1.17.0", other), true, "made with the key"},
  };
  // Each row gets its own manifest and a fresh app, since requireSignedVersion differs between
  // rows.
  for (const auto& row : rows) {
    publish("1.17.0", row.signature);
    run(settings(row.require_version), [&](HeadlessHost& h) {
      Answer checked = call(h, "plugin:updater|check");
      ASSERT_TRUE(checked.ok) << row.name << ": " << checked.error();
      json::value rid = checked.value.at("rid");
      Answer downloaded = call(h, "plugin:updater|download", {{"rid", rid}});
      // download_and_install downloads too, so it is refused with the same reasons.
      Answer both = call(h, "plugin:updater|download_and_install", {{"rid", rid}});
      if (!row.error) {
        EXPECT_TRUE(downloaded.ok) << row.name << ": " << downloaded.error();
        EXPECT_THAT(both.error(), HasSubstr("not available in this build")) << row.name;
        // This return ends only the script of the current row.
        return;
      }
      for (const Answer& a : {downloaded, both}) {
        ASSERT_FALSE(a.ok) << row.name;
        EXPECT_THAT(a.error(), HasSubstr("is refused")) << row.name;
        EXPECT_THAT(a.error(), HasSubstr(row.error)) << row.name;
      }
      // A refused download leaves nothing to install.
      EXPECT_THAT(call(h, "plugin:updater|install", {{"rid", rid}}).error(),
                  HasSubstr("download it first"))
          << row.name;
    });
  }
}

TEST_F(UpdaterServer, TriesTheEndpointsInOrderAndSaysWhyNoneServed) {
  publish("1.17.0", signature_of(package_, "version:1.17.0", key_));
  const json::string missing("https://zentrova.art/updates/missing.json");
  // The first endpoint answers 404 and the second is then tried, and it serves.
  run(settings(true, json::array{missing, json::string(kEndpoint)}), [&](HeadlessHost& h) {
    Answer a = call(h, "plugin:updater|check");
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value.at("version"), "1.17.0");
  });
  // Truncated JSON: the server answers, but the manifest cannot be parsed.
  test_support::write_file(site_.path() / "updates/broken.json", "{\"version\": 1");
  run(settings(true, json::array{missing, json::string("https://zentrova.art/updates/broken.json")}),
      [&](HeadlessHost& h) {
        // When every endpoint fails, one error lists each endpoint with its own reason.
        std::string error = call(h, "plugin:updater|check").error();
        EXPECT_THAT(error, HasSubstr("no update manifest could be read"));
        EXPECT_THAT(error, HasSubstr("missing.json answered with the status 404"));
        EXPECT_THAT(error, HasSubstr("broken.json is not usable"));
      });
}

TEST_F(UpdaterServer, APackageThatIsNotServedIsAnError) {
  publish("1.17.0", signature_of(package_, "version:1.17.0", key_),
          "https://zentrova.art/packages/gone.exe");
  run(settings(), [&](HeadlessHost& h) {
    Answer checked = call(h, "plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.error();
    // The manifest reads fine; only the package URL answers 404, and download reports that status.
    EXPECT_THAT(call(h, "plugin:updater|download", {{"rid", checked.value.at("rid")}}).error(),
                HasSubstr("answered with the status 404"));
  });
}

}  // namespace
}  // namespace plugins_test
