/*
 * Deletes through the error_code overload of remove, so a failure goes into a discarded code
 * instead of being thrown.
 */
#include "src/fetch/file_ops.h"

#include <system_error>

namespace fetch {

void delete_file_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace fetch
