// Showing a file in its folder in the system's file manager, with the file selected.
//
// Windows form: SHOpenFolderAndSelectItems, which opens an Explorer window. (On Linux the opener
// plugin of the framework reveals through the file manager's own interface.)
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

// Makes the path absolute, requires that something exists there, and opens its folder with it
// selected. The error text names the step that failed and the system's code. May be called from
// any thread; it enters a COM apartment of its own for the call.
base::Result<void, std::string> reveal_in_folder(const std::filesystem::path& path);

}  // namespace platform

#endif  // _WIN32
