// Reserving a name in a folder: each candidate is created exclusively, so the file system decides
// every race and two callers never get the same file.
#include "src/downloads/downloads.h"

namespace downloads {
namespace {

// A name that would leave the folder or name the folder itself. sanitize_file_name never returns
// one; this keeps a careless caller from creating files elsewhere.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_name_taken(const platform::SysError& e) {
  return e.code == platform::kErrorFileExists || e.code == platform::kErrorAlreadyExists;
}

}  // namespace

base::Result<CreatedFile, IoError> create_unique_file(platform::Files& files,
                                                      const std::filesystem::path& folder,
                                                      std::string_view name) {
  if (!is_plain_file_name(name)) {
    return base::unexpected(IoError{{platform::kErrorInvalidName}, "not a plain file name"});
  }
  const CandidateNames candidates(name, platform::kMaxFileNameBytes);
  for (int i = 0; i < UNIQUE_NAME_CANDIDATES; ++i) {
    std::filesystem::path path = folder / platform::path_from_utf8(candidates(i));
    auto created = files.create_new(path);
    if (created) return CreatedFile{std::move(path), std::move(*created)};
    if (!is_name_taken(created.error())) return base::unexpected(IoError{created.error(), {}});
  }
  return base::unexpected(
      IoError{{platform::kErrorAlreadyExists}, "too many files with this name"});
}

}  // namespace downloads
