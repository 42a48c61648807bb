// The seven plugins of the application, in the order they are registered, with their settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/toasts.h"
#include "src/lib/environment.h"
#include "trellis/app.h"
#include "trellis/plugins/opener.h"

namespace lib {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
inline constexpr std::string_view kSmokeWindowStateFile = ".window-state-smoke.json";
// Size, position, maximised and full screen; never visibility or decorations.
inline constexpr std::uint32_t kWindowStateFlags = 0x27;

// Seams for tests; the defaults are the product's.
struct PluginOptions {
  // The single-instance guard's folder; empty: the session's.
  std::filesystem::path instance_dir;
  // Where the notifications plugin shows its notifications; null: the system's.
  std::shared_ptr<platform::Toasts> notification_toasts;
  // How the opener reaches the desktop; empty: the system's.
  trellis::plugins::OpenerSettings opener;
};

// The single-instance guard (not in smoke-test mode) with on_second_instance, notifications,
// opener, deep-link handler, window-state persistence (its file by the mode, the flags above,
// nothing excluded), updater, process control. The launch's arguments come from `env`.
void register_plugins(trellis::Builder& builder, const Environment& env,
                      const PluginOptions& options);

}  // namespace lib
