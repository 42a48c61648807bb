// Private to the plugins: replacing a small file in one step.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string_view>

namespace trellis::plugins {

// Writes the bytes beside the file under a temporary name, flushes them to disk and renames them
// over it, so a reader sees the old file or the new one, never a part. Creates missing folders.
base::Result<void, std::string> replace_file(const std::filesystem::path& path,
                                             std::string_view bytes);

}  // namespace trellis::plugins
