// Private to the plugins. What this process was started with: its arguments (program path first),
// its working directory and its executable.
#pragma once

#include "base/result.h"

#include <string>
#include <vector>

namespace trellis::plugins {

// The process's own argument list as the system started it; empty when it cannot be read.
std::vector<std::string> own_arguments();
// The working directory; empty when it cannot be read (it was removed, say).
std::string own_working_directory();
// The full path of the running executable.
base::Result<std::string, std::string> own_executable();

}  // namespace trellis::plugins
