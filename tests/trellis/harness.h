// Shared pieces of the trellis suites: an in-memory asset source, a configuration with the
// windows and grant the tests use, and a plugin whose hooks write to a log.
#pragma once

#include "trellis/app.h"
#include "trellis/host/headless/headless_host.h"
#include "trellis/invoke.h"
#include "trellis/plugin.h"

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trellis_test {

using trellis::headless::Answer;
using trellis::headless::Call;
using trellis::headless::HeadlessHost;
using trellis::headless::Key;
namespace json = boost::json;

// The bound on a wait that should succeed (work from another thread or process, a hand-over, a
// page call): far above any normal run, so that a busy machine makes a case slower and never
// fails it, while a wait for something that never comes still fails the case with a message.
inline constexpr std::chrono::milliseconds kLongWait = std::chrono::seconds(60);

// The headless host's settings for tests: each driving function waits up to kLongWait.
inline trellis::headless::Settings host_settings() {
  trellis::headless::Settings s;
  s.wait = kLongWait;
  return s;
}

class MemoryAssets : public trellis::AssetSource {
 public:
  void put(std::string key, std::string_view bytes, std::vector<std::string> hashes = {}) {
    files_[key] = std::string(bytes);
    if (!hashes.empty()) hashes_[key] = std::move(hashes);
  }
  std::optional<std::string> get(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> csp_hashes(std::string_view key) const override {
    auto it = hashes_.find(std::string(key));
    return it == hashes_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::string>> hashes_;
};

inline trellis::GrantEntry for_window(std::string label, std::optional<std::uint64_t> scope = {}) {
  trellis::GrantEntry e;
  e.windows = {std::move(label)};
  e.scope_id = scope;
  return e;
}

// Identity "art.test.trellis"; one hidden window "main"; a grant of a few core commands and of
// the test plugin's commands for "main".
inline trellis::Config make_config() {
  trellis::Config c;
  c.identifier = "art.test.trellis";
  c.product_name = "Trellis Test";
  c.version = "0.3.1";
  c.package = {"Trellis Test", "0.3.1", "", "", ""};
  trellis::WindowConfig main;
  main.label = "main";
  main.title = "Trellis Test";
  main.size = {1440, 940};
  main.min_size = trellis::Size{1000, 700};
  main.visible = false;
  c.windows.push_back(main);
  c.csp = "default-src 'self'; script-src 'self'";
  for (const char* key :
       {"plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|trellis_version",
        "plugin:app|bundle_type", "plugin:app|supports_multiple_windows",
        "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:event|emit", "plugin:event|emit_to", "plugin:path|resolve_directory",
        "plugin:path|join", "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
        "plugin:path|normalize", "plugin:path|is_absolute", "plugin:path|resolve",
        "plugin:window|is_decorated", "plugin:window|inner_size", "plugin:window|title",
        "plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize",
        "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
        "plugin:window|get_all_windows", "plugin:window|current_monitor",
        "plugin:window|activity_name", "plugin:window|is_maximized",
        "plugin:webview|get_all_webviews", "plugin:webview|webview_size",
        "plugin:webview|internal_toggle_devtools", "plugin:menu|new", "plugin:probe|echo",
        "plugin:probe|ignore"}) {
    c.grant.granted[key] = {for_window("main")};
  }
  c.grant.granted["plugin:probe|scoped"] = {for_window("main", 1)};
  c.grant.command_scopes[1] = trellis::CommandScope{{json::value{{"url", "https://*"}}}, {}};
  c.grant.global_scopes["probe"] = trellis::CommandScope{{}, {json::value{{"url", "tel:*"}}}};
  return c;
}

// make_config() with more windows, each with the framework's defaults but its label.
inline trellis::Config with_windows(std::initializer_list<const char*> labels) {
  trellis::Config c = make_config();
  for (const char* label : labels) {
    trellis::WindowConfig w;
    w.label = label;
    c.windows.push_back(w);
  }
  return c;
}

// A plugin whose hooks append "<name>:<what>" to a log and run optional behaviour.
class TestPlugin : public trellis::Plugin {
 public:
  TestPlugin(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  std::function<base::Result<void, std::string>(trellis::App&, const json::value*)> on_init;
  std::function<bool(trellis::App&, trellis::InvokeRecord&)> on_command;
  std::string script;

  std::string name() const override { return name_; }
  base::Result<void, std::string> initialize(trellis::App& app,
                                             const json::value* settings) override {
    note("init" + (settings ? ":" + json::serialize(*settings) : std::string()));
    return on_init ? on_init(app, settings) : base::Result<void, std::string>{};
  }
  void on_run_event(trellis::App&, const trellis::RunEvent& event) override;
  void on_window_created(trellis::App&, const trellis::WebviewWindow& window) override {
    note("window:" + window.label());
  }
  void on_second_launch(trellis::App&, const trellis::SecondLaunch& launch) override {
    std::string args;
    for (const auto& a : launch.args) args += (args.empty() ? "" : " ") + a;
    note("second:" + args + "@" + launch.cwd);
  }
  bool handle_command(trellis::App& app, trellis::InvokeRecord& record) override {
    return on_command ? on_command(app, record) : false;
  }
  std::string page_script() const override { return script; }

 private:
  void note(const std::string& what) {
    if (log_) log_->push_back(name_ + ":" + what);
  }
  std::string name_;
  std::vector<std::string>* log_;
};

// "ready", "exit-requested:3", "exit-requested:none", "exit", "window:main:destroyed", "menu:quit",
// "tray:click"... Resumed and MainEventsCleared give "" (tests skip them).
std::string describe(const trellis::RunEvent& event);

inline void TestPlugin::on_run_event(trellis::App&, const trellis::RunEvent& event) {
  std::string d = describe(event);
  if (!d.empty()) note(d);
}

// A builder on a fresh headless host, for one test.
struct Fixture {
  std::shared_ptr<HeadlessHost> host;
  trellis::Builder builder;
  std::vector<std::string> log;

  explicit Fixture(trellis::headless::Settings settings = host_settings())
      : host(std::make_shared<HeadlessHost>(settings)) {}

  TestPlugin& add_plugin(std::string name) {
    auto p = std::make_unique<TestPlugin>(std::move(name), &log);
    TestPlugin& ref = *p;
    builder.plugin(std::move(p));
    return ref;
  }

  trellis::App build(trellis::Config config = make_config());

  // Runs the application with `script` as the test's driver; returns the exit code. The run-event
  // callback logs "callback:<event>".
  int run(trellis::App& app, std::function<void(HeadlessHost&)> script);
};

}  // namespace trellis_test
