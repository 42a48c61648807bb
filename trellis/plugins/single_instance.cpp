/*
 * Implements the single-instance guard around instance::claim. initialize builds this launch's
 * hand-over from the settings, or from the process itself, and claims under the app's identifier.
 * If a running instance took the hand-over, this process exits with code 0. Otherwise the claim is
 * kept in claim_ until the Exit run event releases it.
 */
#include "trellis/plugins/single_instance.h"

#include "trellis/plugins/instance_claim.h"
#include "trellis/plugins/own_process.h"
#include "trellis/plugins/weak_app.h"

#include <variant>

namespace trellis::plugins {
namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceSettings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return std::string(kSingleInstanceName); }

  base::Result<void, std::string> initialize(App& app, const boost::json::value*) override {
    SecondLaunch own{settings_.args ? *settings_.args : own_arguments(),
                     settings_.cwd ? *settings_.cwd : own_working_directory()};
    instance::Options options{app.config().identifier, settings_.runtime_dir,
                              settings_.handover_timeout};
    // Hand-overs arrive on the claim's thread and reach the plugins on the main thread.
    WeakApp weak(app);
    // The callback captures a WeakApp rather than the App. Each launch is moved into a task posted
    // through that WeakApp, so delivery happens on the main thread.
    auto outcome = instance::claim(options, own, [weak](SecondLaunch launch) {
      weak.post([launch = std::move(launch)](App& a) { a.deliver_second_launch(launch); });
    });
    if (!outcome) return base::unexpected("cannot claim the single instance: " + outcome.error());
    if (std::holds_alternative<instance::HandedOver>(*outcome)) {
      app.exit_process(0);
      return {};
    }
    claim_ = std::move(std::get<std::unique_ptr<instance::Claim>>(*outcome));
    return {};
  }

  void on_second_launch(App& app, const SecondLaunch& launch) override {
    // Without a callback, hand-overs are dropped.
    if (settings_.on_second_instance) settings_.on_second_instance(app, launch.args, launch.cwd);
  }

  void on_run_event(App&, const RunEvent& event) override {
    // The loop has ended: a hand-over now would reach nobody, so free the name for the next start.
    if (std::holds_alternative<Exit>(event)) claim_.reset();
  }

 private:
  SingleInstanceSettings settings_;
  std::unique_ptr<instance::Claim> claim_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance(SingleInstanceSettings settings) {
  return std::make_unique<SingleInstancePlugin>(std::move(settings));
}

}  // namespace trellis::plugins
