// Private to the opener: the system's side. Here GIO for default handlers and GDBus for the
// freedesktop file manager interface; Windows uses ShellExecuteExW and SHOpenFolderAndSelectItems.
#pragma once

#include "trellis/plugins/opener.h"

#include <filesystem>
#include <string>

namespace trellis::plugins::system {

OpenStatus launch_uri(const std::string& uri);
OpenStatus show_item(const std::string& file_uri, std::chrono::milliseconds timeout);
// The file URI of an absolute path, its bytes escaped.
base::Result<std::string, std::string> file_uri(const std::filesystem::path& path);

}  // namespace trellis::plugins::system
