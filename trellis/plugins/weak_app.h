// Private to the plugins. A reference to the running application that does not keep it alive, for
// threads and callbacks that a plugin owns: the application owns its plugins, so a plugin that kept
// an App handle would keep the application (and so itself) alive for ever.
#pragma once

#include "trellis/app.h"

#include <functional>
#include <memory>

namespace trellis::detail {
class Core;
}

namespace trellis::plugins {

class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const App& app);

  // Any thread. Runs fn on the main thread while the application lives; dropped otherwise.
  void post(std::function<void(App&)> fn) const;

 private:
  std::weak_ptr<detail::Core> core_;
};

}  // namespace trellis::plugins
