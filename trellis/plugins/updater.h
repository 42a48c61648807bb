// The updater ("updater"). Its settings come from the plugin settings "updater" and are checked
// when the application is built; settings it cannot use fail the build with a message that says
// what is wrong:
//   "endpoints"            an array of at least one https URL of the update manifest;
//   "pubkey"               Base64 of a minisign public-key file (an Ed25519 "Ed" key);
//   "requireSignedVersion" optional boolean: a package's trusted comment must name the version
//                          the manifest announces;
//   "windows"              optional {"installMode": "passive" | "basicUi" | "quiet"}.
// Other keys are refused, so that a misspelt safety setting is not silently left out.
//
// Page commands (the update manifest is described in update_manifest.h):
//   check {}                      fetches the manifest from the endpoints in order (the first that
//                                 answers it counts) and compares its version with the
//                                 application's: null when it is not newer, else
//                                 {rid, currentVersion, version, date, body, rawJson};
//   download {rid, onEvent?}      fetches that update's package, sends {"event": "Started",
//                                 "data": {"contentLength": n|null}}, {"event": "Progress",
//                                 "data": {"chunkLength": n}}... and {"event": "Finished"} on the
//                                 channel, and verifies its minisign signature with the configured
//                                 key (with requireSignedVersion, the trusted comment must hold the
//                                 field "version:<v>" with the version the manifest announces);
//                                 null once it is verified;
//   install {rid}                 installs a verified package;
//   download_and_install {rid, onEvent?}  both.
// Installing runs a Windows installer, which this build cannot do: install and
// download_and_install reject with "not available in this build", after the verification.
#pragma once

#include "net/http_client.h"
#include "trellis/plugin.h"
#include "trellis/plugins/minisign.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trellis::plugins {

inline constexpr std::string_view kUpdaterName = "updater";

enum class InstallMode { passive, basic_ui, quiet };

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // serialised https URLs
  minisign::PublicKey pubkey;
  bool require_signed_version = false;
  InstallMode install_mode = InstallMode::passive;
};

base::Result<UpdaterConfig, std::string> parse_updater_config(const boost::json::value* settings);

struct UpdaterSettings {
  // The platform key this build looks up in the manifest.
  std::string target = "linux-x86_64";
  // The HTTPS client's trust store and resolver; empty: the system's.
  net::TrustStore trust_store;
  net::Resolver resolver;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);  // each read
  std::size_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
};

std::unique_ptr<Plugin> make_updater(UpdaterSettings settings = {});

}  // namespace trellis::plugins
