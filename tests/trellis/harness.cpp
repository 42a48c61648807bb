/*
 * Connects the suites to the application. describe turns a run event into a short log word.
 * Fixture::build builds an App on the fixture's host and ends the process if that fails.
 * Fixture::run hands the script to the host, then runs the app, logging each described event as
 * "callback:<event>".
 */
#include "harness.h"

#include <gtest/gtest.h>

namespace trellis_test {

std::string describe(const trellis::RunEvent& event) {
  using namespace trellis;
  if (auto* e = std::get_if<ExitRequested>(&event)) {
    return "exit-requested:" + (e->code ? std::to_string(*e->code) : std::string("none"));
  }
  if (std::holds_alternative<Exit>(event)) return "exit";
  if (std::holds_alternative<Ready>(event)) return "ready";
  if (auto* e = std::get_if<WindowEvent>(&event)) {
    static const char* kinds[] = {"close-requested", "destroyed", "focused",    "unfocused",
                                  "moved",           "resized",   "drag-enter", "drag-over",
                                  "drag-drop",       "drag-leave"};
    // The kinds table is indexed by the enum's integer value, so its order must follow
    // WindowEvent's kind enumerators.
    return "window:" + e->label + ":" + kinds[static_cast<int>(e->kind)];
  }
  if (auto* e = std::get_if<WebviewEvent>(&event)) return "webview:" + e->label;
  if (auto* e = std::get_if<MenuEvent>(&event)) return "menu:" + e->id;
  if (auto* e = std::get_if<TrayIconEvent>(&event)) {
    static const char* kinds[] = {"click", "double-click", "enter", "move", "leave"};
    // Tray kinds are indexed by the variant's alternative index.
    return "tray:" + std::string(kinds[e->kind.index()]);
  }
  // Any other event gives "", which both loggers skip.
  return "";
}

trellis::App Fixture::build(trellis::Config config) {
  auto app = builder.build(std::move(config), host);
  if (!app) {
    ADD_FAILURE() << "build failed: " << app.error();
    // Aborts because there is no App to return.
    std::abort();
  }
  return std::move(app).value();
}

int Fixture::run(trellis::App& app, std::function<void(HeadlessHost&)> script) {
  // The script is registered before app.run, which then drives it.
  host->drive(std::move(script));
  return app.run([this](trellis::App&, const trellis::RunEvent& event) {
    std::string d = describe(event);
    if (!d.empty()) log.push_back("callback:" + d);
  });
}

}  // namespace trellis_test
