#include "trellis/plugins/updater.h"

#include "base/base64.h"
#include "base/url.h"
#include "trellis/invoke.h"

#include <boost/json.hpp>

namespace trellis::plugins {
namespace {

namespace json = boost::json;

base::Result<std::vector<std::string>, std::string> read_endpoints(const json::object& o) {
  const json::value* v = o.if_contains("endpoints");
  if (!v || !v->is_array() || v->get_array().empty()) {
    return base::unexpected(std::string("`endpoints` must be an array of at least one URL"));
  }
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    auto url = e.is_string() ? base::parse_url(e.get_string()) : std::nullopt;
    if (!url) return base::unexpected("`endpoints` holds " + json::serialize(e) + ", not a URL");
    // The manifest names the package and its signature: it must come over an authenticated
    // connection.
    if (url->scheme != "https" || url->hostname().empty() || !url->username.empty() ||
        !url->password.empty()) {
      return base::unexpected("the endpoint " + url->href() + " is not an https URL");
    }
    out.push_back(url->href());
  }
  return out;
}

base::Result<minisign::PublicKey, std::string> read_pubkey(const json::object& o) {
  const json::value* v = o.if_contains("pubkey");
  if (!v || !v->is_string() || v->get_string().empty()) {
    return base::unexpected(std::string("`pubkey` must be the Base64 of a minisign public key"));
  }
  auto file = base::base64_decode(v->get_string());
  if (!file) return base::unexpected(std::string("`pubkey` is not Base64"));
  auto key = minisign::parse_public_key_file(*file);
  if (!key) return base::unexpected("`pubkey`: " + key.error());
  return key;
}

base::Result<InstallMode, std::string> read_install_mode(const json::object& o) {
  const json::value* w = o.if_contains("windows");
  if (!w || w->is_null()) return InstallMode::passive;
  if (!w->is_object()) return base::unexpected(std::string("`windows` must be an object"));
  for (const auto& [key, value] : w->get_object()) {
    if (key != "installMode") {
      return base::unexpected("`windows` holds the unknown key `" + std::string(key) + "`");
    }
  }
  const json::value* m = w->get_object().if_contains("installMode");
  if (!m) return InstallMode::passive;
  if (m->is_string()) {
    std::string_view s = m->get_string();
    if (s == "passive") return InstallMode::passive;
    if (s == "basicUi") return InstallMode::basic_ui;
    if (s == "quiet") return InstallMode::quiet;
  }
  return base::unexpected("`windows.installMode` is " + json::serialize(*m) +
                          "; it must be \"passive\", \"basicUi\" or \"quiet\"");
}

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return std::string(kUpdaterName); }

  base::Result<void, std::string> initialize(App&, const json::value* settings) override {
    auto config = parse_updater_config(settings);
    if (!config) return base::unexpected(config.error());
    config_ = std::move(*config);
    return {};
  }

  bool handle_command(App&, InvokeRecord& r) override {
    std::string_view c = r.plugin_command();
    if (c != "check" && c != "download" && c != "install" && c != "download_and_install") {
      return false;
    }
    r.resolver.reject("updater: `" + std::string(c) + "` is not available in this build");
    return true;
  }

 private:
  UpdaterSettings settings_;
  UpdaterConfig config_;
};

}  // namespace

base::Result<UpdaterConfig, std::string> parse_updater_config(const json::value* settings) {
  if (!settings || !settings->is_object()) {
    return base::unexpected(std::string("the updater needs its settings object"));
  }
  const json::object& o = settings->get_object();
  for (const auto& [key, value] : o) {
    if (key != "endpoints" && key != "pubkey" && key != "requireSignedVersion" &&
        key != "windows") {
      return base::unexpected("the settings hold the unknown key `" + std::string(key) + "`");
    }
  }
  UpdaterConfig config;
  auto endpoints = read_endpoints(o);
  if (!endpoints) return base::unexpected(endpoints.error());
  config.endpoints = std::move(*endpoints);
  auto key = read_pubkey(o);
  if (!key) return base::unexpected(key.error());
  config.pubkey = *key;
  if (const json::value* v = o.if_contains("requireSignedVersion"); v && !v->is_null()) {
    if (!v->is_bool()) return base::unexpected(std::string("`requireSignedVersion` must be true or false"));
    config.require_signed_version = v->get_bool();
  }
  auto mode = read_install_mode(o);
  if (!mode) return base::unexpected(mode.error());
  config.install_mode = *mode;
  return config;
}

std::unique_ptr<Plugin> make_updater(UpdaterSettings settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace trellis::plugins
