// The per-user hive file that stands in for HKEY_CURRENT_USER on this system.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/registry.h"

namespace platform {

// $XDG_CONFIG_HOME (or ~/.config) /winreg/HKEY_CURRENT_USER.json
std::filesystem::path default_hive_file();

// A registry kept in the given file. Every call reads the file afresh; every change is written
// atomically (temporary file, fsync, rename) while holding an exclusive lock on a lock file
// beside it, so that two processes never lose each other's writes.
std::unique_ptr<Registry> make_hive_file_registry(std::filesystem::path file);

}  // namespace platform
