/*
 * Keeps only a weak pointer to the application's core and forwards posted work to its main thread
 * while that core exists.
 */
#include "trellis/plugins/weak_app.h"

#include "trellis/core.h"

namespace trellis::plugins {

WeakApp::WeakApp(const App& app) : core_(detail::Access::core(app)) {}

void WeakApp::post(std::function<void(App&)> fn) const {
  // The locked pointer keeps the core alive until post_to_main returns.
  if (auto core = core_.lock()) core->post_to_main(std::move(fn));
}

}  // namespace trellis::plugins
