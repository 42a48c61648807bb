// File work of the download module that is not the part writer's.
#pragma once

#include <filesystem>

namespace fetch {

// Deletes a file; a failure (already gone, access denied) is dropped: the start-up sweep of
// stale partial files removes what is left behind.
void delete_file_quietly(const std::filesystem::path& path);

}  // namespace fetch
