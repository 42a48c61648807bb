/*
 * Implements the updater plugin. parse_updater_config checks the settings at initialisation.
 * `check` fetches manifests and stores any newer one under a fresh id. `download` fetches that
 * id's package and verifies its minisign signature. `install` needs an id that is both stored and
 * verified. The commands run their work as coroutines through spawn, sharing one Shared object and
 * moving the resolver into each task. So an id must come from a successful `check` before
 * `download`, and from a successful download before `install`.
 */
#include "trellis/plugins/updater.h"

#include "base/base64.h"
#include "base/url.h"
#include "trellis/invoke.h"
#include "trellis/plugins/args.h"
#include "trellis/plugins/update_manifest.h"
#include "trellis/runtime.h"

#include <boost/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace trellis::plugins {
namespace {

namespace json = boost::json;

base::Result<std::vector<std::string>, std::string> read_endpoints(const json::object& o) {
  const json::value* v = o.if_contains("endpoints");
  // An empty array is refused like a missing one, so there is always at least one endpoint to try.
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
    // The normalised href is stored, not the text as written.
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
  // A missing or null `windows` key means passive.
  if (!w || w->is_null()) return InstallMode::passive;
  if (!w->is_object()) return base::unexpected(std::string("`windows` must be an object"));
  // Every key other than installMode is refused before installMode itself is read.
  for (const auto& [key, value] : w->get_object()) {
    if (key != "installMode") {
      return base::unexpected("`windows` holds the unknown key `" + std::string(key) + "`");
    }
  }
  const json::value* m = w->get_object().if_contains("installMode");
  // An empty `windows` object also means passive. A value that is present must be one of the three
  // exact, case-sensitive texts.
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

std::string build_error_text(net::BuildError e) {
  switch (e) {
    case net::BuildError::kTlsContext: return "the TLS context could not be made";
    case net::BuildError::kTrustStore: return "the trusted roots could not be loaded";
    case net::BuildError::kUserAgent: return "the user agent cannot go into a header";
    case net::BuildError::kProxy: return "https_proxy names a proxy that cannot be used";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown failure";
}

// What the commands share with the tasks they start: the checked settings, the updates found and
// the packages verified. Any thread; the maps under the mutex.
struct Shared {
  UpdaterSettings settings;
  UpdaterConfig config;
  std::string current_version;
  std::string user_agent;

  std::mutex mutex;
  std::shared_ptr<net::HttpClient> client;
  // Starts at 1 and only grows, so no update gets id 0 and no id is reused while the plugin lives.
  std::uint64_t next_rid = 1;
  // Manifests found by `check`, keyed by id; entries are never removed.
  std::map<std::uint64_t, UpdateManifest> updates;
  // Ids whose package passed verification; `install` requires an id to be here as well as in
  // updates.
  std::set<std::uint64_t> verified;

  // The client is built by the first request and kept; a failed build is tried again next time.
  base::Result<std::shared_ptr<net::HttpClient>, std::string> http() {
    // The lock is held during the build, so callers that arrive together wait and only one client
    // is built.
    std::lock_guard lock(mutex);
    if (client) return client;
    net::ClientSettings cs;
    cs.user_agent = user_agent;
    cs.connect_timeout = settings.connect_timeout;
    cs.read_timeout = settings.read_timeout;
    cs.trust_store = settings.trust_store;
    cs.resolver = settings.resolver;
    auto built = net::HttpClient::build(std::move(cs));
    if (!built) return base::unexpected("the HTTPS client could not be set up: " +
                                        build_error_text(built.error()));
    client = *built;
    return client;
  }
};

// "Zentrova Pelm" 1.16.1 -> "Zentrova-Pelm/1.16.1".
std::string user_agent_of(const Config& config) {
  // An empty product name falls back to the identifier. Only spaces are replaced; other characters
  // pass through.
  std::string name = config.product_name.empty() ? config.identifier : config.product_name;
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return name + "/" + config.version;
}

void send_event(const std::optional<Channel>& channel, json::object event) {
  // Without a channel nothing is sent, and a failed send is ignored.
  if (channel) (void)channel->send(json::serialize(event));
}

// A GET read to its end, at most `cap` bytes; the package's progress goes to the channel.
boost::asio::awaitable<base::Result<std::string, std::string>> fetch(
    std::shared_ptr<net::HttpClient> client, std::string url, std::uint64_t cap,
    std::optional<Channel> progress) {
  auto response = co_await client->get(url);
  if (!response) {
    co_return base::unexpected("cannot reach " + url + ": " + net::to_string(response.error()));
  }
  if (response->status() != 200) {
    co_return base::unexpected(url + " answered with the status " +
                               std::to_string(response->status()));
  }
  auto length = response->body_length();
  // The declared length is checked first, so an oversized body is refused before any of it is
  // read. The running total below also bounds bodies that declare no length.
  if (length && *length > cap) co_return base::unexpected(url + " is larger than allowed");
  send_event(progress, {{"event", "Started"},
                        {"data", {{"contentLength", length ? json::value(*length) : nullptr}}}});
  std::string body;
  for (;;) {
    auto read = co_await response->next();
    if (read.kind == net::BodyRead::Kind::kEnd) break;
    if (read.kind == net::BodyRead::Kind::kFailed) {
      co_return base::unexpected("the transfer of " + url + " broke off");
    }
    // Example with a cap of 1000: after 900 bytes, a 200-byte chunk makes 1100, so the fetch fails
    // before that chunk is appended.
    if (body.size() + read.bytes.size() > cap) {
      co_return base::unexpected(url + " is larger than allowed");
    }
    body += read.bytes;
    send_event(progress, {{"event", "Progress"}, {"data", {{"chunkLength", read.bytes.size()}}}});
  }
  send_event(progress, {{"event", "Finished"}});
  co_return body;
}

boost::asio::awaitable<void> check_task(std::shared_ptr<Shared> s, Resolver resolver) {
  // The app's own version must also be semver, or no comparison is possible.
  auto current = parse_semver(s->current_version);
  if (!current) {
    co_return resolver.reject("updater: the application's version `" + s->current_version +
                              "` is not a semantic version");
  }
  auto client = s->http();
  if (!client) co_return resolver.reject("updater: " + client.error());
  std::string errors;
  // Endpoints are tried in order. The first one that yields a usable manifest decides the answer,
  // and later endpoints are not asked.
  for (const auto& endpoint : s->config.endpoints) {
    auto text = co_await fetch(*client, endpoint, s->settings.max_manifest_bytes, std::nullopt);
    if (!text) {
      // Failures are joined with "; " and reported only when every endpoint has failed.
      errors += (errors.empty() ? "" : "; ") + text.error();
      continue;
    }
    auto manifest = parse_update_manifest(*text, s->settings.target);
    if (!manifest) {
      errors += (errors.empty() ? "" : "; ") + ("the update manifest of " + endpoint +
                                                " is not usable: " + manifest.error());
      continue;
    }
    // If the manifest is not newer than the running version, equal included, the call resolves
    // with null and no id is stored.
    if (compare(manifest->semver, *current) <= 0) co_return resolver.resolve(nullptr);
    json::object answer;
    answer["currentVersion"] = s->current_version;
    answer["version"] = manifest->version;
    answer["date"] = manifest->pub_date ? json::value(*manifest->pub_date) : nullptr;
    answer["body"] = manifest->notes ? json::value(*manifest->notes) : nullptr;
    answer["rawJson"] = manifest->raw;
    {
      std::lock_guard lock(s->mutex);
      // The id is taken and the manifest stored under one lock, so concurrent checks get distinct
      // ids.
      std::uint64_t rid = s->next_rid++;
      answer["rid"] = rid;
      s->updates.emplace(rid, std::move(*manifest));
    }
    co_return resolver.resolve(std::move(answer));
  }
  resolver.reject("updater: no update manifest could be read: " + errors);
}

std::string not_installable(const std::string& version) {
  return "updater: installing is not available in this build: the package of " + version +
         " is verified, but its Windows installer cannot run on this system";
}

boost::asio::awaitable<void> download_task(std::shared_ptr<Shared> s, std::uint64_t rid,
                                           std::optional<Channel> progress, bool install,
                                           Resolver resolver) {
  std::optional<UpdateManifest> update;
  {
    std::lock_guard lock(s->mutex);
    // The manifest is copied out under the lock, so the download runs without holding it.
    if (auto it = s->updates.find(rid); it != s->updates.end()) update = it->second;
  }
  if (!update) {
    co_return resolver.reject("updater: no update has the id " + std::to_string(rid) +
                              "; check for updates first");
  }
  auto client = s->http();
  if (!client) co_return resolver.reject("updater: " + client.error());
  auto package = co_await fetch(*client, update->url, s->settings.max_package_bytes, progress);
  if (!package) co_return resolver.reject("updater: " + package.error());

  const std::string refused = "updater: the package of " + update->version + " is refused: ";
  // The signature is verified over the whole package in memory with the configured key.
  auto good = minisign::verify(s->config.pubkey, update->signature, *package);
  if (!good) co_return resolver.reject(refused + good.error());
  // With this option, the trusted comment must also name the manifest's version. A package signed
  // for another version is then refused even though its signature is valid.
  if (s->config.require_signed_version) {
    auto named = signed_version(update->signature);
    if (!named) co_return resolver.reject(refused + named.error());
    if (!same_version(*named, update->version)) {
      co_return resolver.reject(refused + "its signature names the version " + *named +
                                ", the manifest announces " + update->version);
    }
  }
  {
    std::lock_guard lock(s->mutex);
    // The id is marked verified before the install request is answered, so a later `install` call
    // finds it verified.
    s->verified.insert(rid);
  }
  // With install set, the package stays marked verified, but the call is rejected with
  // not_installable.
  if (install) co_return resolver.reject(not_installable(update->version));
  resolver.resolve(nullptr);
}

class UpdaterPlugin final : public Plugin {
 public:
  // Only the settings are stored here; the config, version and user agent arrive in initialize.
  explicit UpdaterPlugin(UpdaterSettings settings) : shared_(std::make_shared<Shared>()) {
    shared_->settings = std::move(settings);
  }

  std::string name() const override { return std::string(kUpdaterName); }

  base::Result<void, std::string> initialize(App& app, const json::value* settings) override {
    auto config = parse_updater_config(settings);
    if (!config) return base::unexpected(config.error());
    shared_->config = std::move(*config);
    shared_->current_version = app.config().version;
    shared_->user_agent = user_agent_of(app.config());
    return {};
  }

  bool handle_command(App&, InvokeRecord& r) override {
    std::string_view c = r.plugin_command();
    if (c == "check") {
      // The resolver moves into the task, which answers the call when it finishes.
      spawn(check_task(shared_, std::move(r.resolver)));
    } else if (c == "download" || c == "download_and_install") {
      download(r, c == "download_and_install");
    } else if (c == "install") {
      install(r);
    } else {
      // Returning false tells the caller that the command is not one of this plugin's.
      return false;
    }
    return true;
  }

 private:
  void download(InvokeRecord& r, bool then_install) {
    auto rid = arg_u64(r, "rid");
    // A missing or invalid rid rejects the call at once, before any task starts.
    if (!rid) return r.resolver.reject(rid.error());
    std::optional<Channel> progress;
    // onEvent is optional, but when present it must be a channel, or the call is rejected.
    if (has_argument(r, "onEvent")) {
      auto channel = arg_channel(r, "onEvent");
      if (!channel) return r.resolver.reject(channel.error());
      progress = std::move(*channel);
    }
    spawn(download_task(shared_, *rid, std::move(progress), then_install, std::move(r.resolver)));
  }

  void install(InvokeRecord& r) {
    auto rid = arg_u64(r, "rid");
    if (!rid) return r.resolver.reject(rid.error());
    // The lock covers reading both updates and verified together.
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->updates.find(*rid);
    if (it == shared_->updates.end() || !shared_->verified.count(*rid)) {
      return r.resolver.reject("updater: no verified package has the id " + std::to_string(*rid) +
                               "; download it first");
    }
    // Even a verified id ends in rejection, because installing is not available here.
    r.resolver.reject(not_installable(it->second.version));
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

base::Result<UpdaterConfig, std::string> parse_updater_config(const json::value* settings) {
  if (!settings || !settings->is_object()) {
    return base::unexpected(std::string("the updater needs its settings object"));
  }
  const json::object& o = settings->get_object();
  // Unknown keys are refused first, before any value is checked.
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
  // An absent or null value leaves the config's default for requireSignedVersion.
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
