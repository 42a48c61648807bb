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
// Page commands: check, download, install, download_and_install.
#pragma once

#include "trellis/plugin.h"
#include "trellis/plugins/minisign.h"

#include <boost/json/value.hpp>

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

struct UpdaterSettings {};

std::unique_ptr<Plugin> make_updater(UpdaterSettings settings = {});

}  // namespace trellis::plugins
