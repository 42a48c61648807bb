// Process control ("process"): `restart` ends the application through its normal exit sequence
// (exit request, the end of the loop, the final exit event for every plugin) and, at the final
// exit event, starts the program anew with this process's arguments. Register it after the
// single-instance guard, which frees the instance at that event first, so the new process becomes
// the instance. `exit` {code} ends the application with the code.
#pragma once

#include "base/result.h"
#include "trellis/plugin.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trellis::plugins {

inline constexpr std::string_view kProcessName = "process";

struct ProcessSettings {
  // Starts the new process; nothing: this executable with this process's arguments and
  // environment, in its working directory.
  std::function<base::Result<void, std::string>()> relaunch;
};

// Starts `executable` with `args` (args[0] as the new process's own name) beside this process.
base::Result<void, std::string> spawn_program(const std::string& executable,
                                              const std::vector<std::string>& args);

std::unique_ptr<Plugin> make_process(ProcessSettings settings = {});

}  // namespace trellis::plugins
