/*
 * Holds the values compiled into the program. The window settings differ from their defaults only
 * in the title. The content security policy and updater settings are built from the deployment
 * hosts, and a preprocessor switch picks the build kind.
 */
#include "context/config.h"

#include <boost/json.hpp>

namespace context {

const DeploymentSettings& compiled_deployment() {
  // Built once, on first call, from build-time definitions; C++ makes this function-local static
  // initialisation thread-safe.
  static const DeploymentSettings settings{PELM_MAKER_DOMAIN, PELM_SERVER_HOST,
                                           PELM_UPDATER_PUBKEY};
  return settings;
}

Identity make_identity() { return {"Zentrova Pelm", "1.16.1", "art.zentrova.pelm"}; }

MainWindowSettings make_main_window_settings(const Identity& identity) {
  MainWindowSettings settings;
  // Every other window setting keeps its default from MainWindowSettings.
  settings.title = identity.product_name;
  return settings;
}

std::string make_content_security_policy(const DeploymentSettings& d) {
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: https:",
      "connect-src 'self' https://" + d.maker_domain + " https://" + d.server_host +
          " http://127.0.0.1:1420 ws://127.0.0.1:1420 wss://" + d.maker_domain + " wss://" +
          d.server_host,
      "object-src 'none'",
      "frame-src 'self'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  std::string policy;
  for (const auto& directive : directives) {
    // The separator goes before every directive but the first, so "a" and "b" join as "a; b" with
    // nothing trailing.
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

// Chosen at compile time, so one build has exactly one kind.
BuildKind compiled_build_kind() {
#if PELM_DEVELOPMENT_BUILD
  return BuildKind::development;
#else
  return BuildKind::release;
#endif
}

BuildLocations make_build_locations() {
  BuildLocations locations;
  locations.frontend_dist = PELM_PAGE_FOLDER;
  return locations;
}

std::vector<std::string> make_bundle_icons() {
  return {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
          "icons/icon.ico"};
}

std::map<std::string, boost::json::value> make_plugin_settings(const DeploymentSettings& d) {
  std::map<std::string, boost::json::value> settings;
  settings["deep-link"] = boost::json::object{
      {"desktop", boost::json::object{{"schemes", boost::json::array{"zentrova-pelm"}}}}};
  boost::json::object updater;
  // The update endpoint is built on the maker domain.
  updater["endpoints"] =
      boost::json::array{"https://" + d.maker_domain + "/updates/pelm/windows/latest.json"};
  updater["pubkey"] = d.updater_pubkey;
  updater["requireSignedVersion"] = true;
  updater["windows"] = boost::json::object{{"installMode", "passive"}};
  settings["updater"] = std::move(updater);
  return settings;
}

PackageDetails make_package_details(const Identity& identity) {
  // Gives version 1.16.1 as separate numbers, uses the product name as the description and leaves
  // authors empty.
  return {identity.product_name, 1, 16, 1, identity.product_name, "zentrova-pelm", ""};
}

}  // namespace context
