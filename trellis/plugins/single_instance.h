// The single-instance guard ("single-instance"): one running instance of the application per
// log-on session. The first launch claims the instance under a name derived from the
// application's identifier. A later launch hands its complete argument list (program path first)
// and working directory to the running instance while it is initialised and ends the process with
// exit code 0, so it must be registered first: no other plugin of that launch starts. The running
// instance gets every hand-over on its main thread through the callback. It releases the claim
// at the final exit event, so a program started from then on (a restart) becomes the new instance.
// No page commands.
#pragma once

#include "trellis/app.h"
#include "trellis/plugin.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis::plugins {

inline constexpr std::string_view kSingleInstanceName = "single-instance";

// Main thread.
using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceSettings {
  SecondInstanceCallback on_second_instance;
  // The folder of the instance's socket and lock. Empty: the session's runtime folder
  // ($XDG_RUNTIME_DIR), or a private per-user folder under /tmp when there is none.
  std::filesystem::path runtime_dir;
  // What this launch hands over; nothing: the process's own arguments and working directory.
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  // How long a later launch waits for the running instance to take its hand-over.
  std::chrono::milliseconds handover_timeout = std::chrono::seconds(5);
};

std::unique_ptr<Plugin> make_single_instance(SingleInstanceSettings settings);

}  // namespace trellis::plugins
