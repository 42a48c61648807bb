// A plugin: a named part of the framework with its own commands ("plugin:<name>|<cmd>"), a page
// script, and hooks into the application's life. Plugins are kept in registration order; every
// hook runs on the main thread, for each plugin in that order.
#pragma once

#include "base/result.h"
#include "trellis/events.h"

#include <boost/json/value.hpp>

#include <string>

namespace trellis {

class App;
class WebviewWindow;
struct InvokeRecord;

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string name() const = 0;

  // At build, in registration order, with the plugin's entry of the configured plugin settings
  // (null pointer when it has none). An error fails the build. A plugin may end the process here
  // (App::exit_process); the later plugins are then not initialised.
  virtual base::Result<void, std::string> initialize(App& app,
                                                     const boost::json::value* settings) {
    (void)app;
    (void)settings;
    return {};
  }

  // Every run event, before the run-event callback.
  virtual void on_run_event(App& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }

  // Each configured window once it exists, before the setup hook.
  virtual void on_window_created(App& app, const WebviewWindow& window) {
    (void)app;
    (void)window;
  }

  // A later launch handed over to this one (App::deliver_second_launch).
  virtual void on_second_launch(App& app, const SecondLaunch& launch) {
    (void)app;
    (void)launch;
  }

  // A gated call of "plugin:<name>|...". Return false when the command is unknown (the framework
  // then rejects it, naming the command); a plugin must not move from a record it does not handle.
  virtual bool handle_command(App& app, InvokeRecord& record) {
    (void)app;
    (void)record;
    return false;
  }

  // JavaScript run at document start in pages of the own origin, after the framework's script.
  virtual std::string page_script() const { return {}; }
};

}  // namespace trellis
