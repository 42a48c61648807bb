// The user's known folders: roaming and local application data, and Downloads. Each may fail
// (no home folder, a setting that names no absolute path) with an error text. Any thread.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>

namespace platform {

using FolderResult = base::Result<std::filesystem::path, std::string>;

// FOLDERID_RoamingAppData; here $XDG_CONFIG_HOME, else ~/.config.
FolderResult roaming_app_data();
// FOLDERID_LocalAppData; here $XDG_DATA_HOME, else ~/.local/share.
FolderResult local_app_data();
// FOLDERID_Downloads; here XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads.
FolderResult downloads_folder();

}  // namespace platform
