#include "src/lib/plugins.h"

#include <string>
#include <utility>
#include <vector>

#include "src/lib/hooks.h"
#include "trellis/plugins/deep_link.h"
#include "trellis/plugins/notification.h"
#include "trellis/plugins/process.h"
#include "trellis/plugins/single_instance.h"
#include "trellis/plugins/updater.h"
#include "trellis/plugins/window_state.h"

namespace lib {

namespace tp = trellis::plugins;

void register_plugins(trellis::Builder& builder, const Environment& env,
                      const PluginOptions& options) {
  // The guard comes first, so that a later launch hands over before any other plugin starts.
  // Smoke-test runs may run beside each other and beside a normal instance.
  if (!has_flag(env.arguments(), kSmokeTestFlag)) {
    tp::SingleInstanceSettings guard;
    guard.on_second_instance = [](trellis::App& app, std::vector<std::string> args,
                                  std::string cwd) { on_second_instance(app, args, cwd); };
    guard.runtime_dir = options.instance_dir;
    guard.args = env.arguments();
    builder.plugin(tp::make_single_instance(std::move(guard)));
  }

  builder.plugin(tp::make_notification({options.notification_toasts}));
  builder.plugin(tp::make_opener(options.opener));
  builder.plugin(tp::make_deep_link({env.arguments()}));

  // Read again: each place that needs the flag scans the arguments itself.
  tp::WindowStateSettings window_state;
  window_state.filename = std::string(
      has_flag(env.arguments(), kSmokeTestFlag) ? kSmokeWindowStateFile : kWindowStateFile);
  window_state.flags = kWindowStateFlags;
  window_state.denylist = {};
  window_state.skip_initial_state = {};
  builder.plugin(tp::make_window_state(std::move(window_state)));

  builder.plugin(tp::make_updater());
  builder.plugin(tp::make_process());
}

}  // namespace lib
