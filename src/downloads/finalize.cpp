// The end of a file's way into the Downloads folder: the zone mark, the final rename, and the
// sweep of partial files that earlier runs left behind.
#include <thread>

#include "src/downloads/downloads.h"

namespace downloads {

void mark_zone_identifier(platform::Files& files, const std::filesystem::path& file) {
  // A read-only file, a file system without streams, a vanished file: the mark is a courtesy to
  // the shell and never fails the save.
  (void)files.write_stream(file, ZONE_IDENTIFIER_STREAM, ZONE_IDENTIFIER_RECORD);
}

base::Result<std::filesystem::path, IoError> finalize_download(
    platform::Files& files, const std::filesystem::path& folder, std::string_view final_name,
    const std::filesystem::path& partial, const FinalizeSettings& settings) {
  // Marked before the rename, so the final name never shows an unmarked file.
  mark_zone_identifier(files, partial);

  auto reserved = create_unique_file(files, folder, final_name);
  if (!reserved) return base::unexpected(std::move(reserved.error()));
  std::filesystem::path target = std::move(reserved->path);
  // The empty placeholder holds the name; its handle must be closed for the rename to replace it.
  (void)reserved->handle.close();

  platform::SysError last{};
  for (int attempt = 1; attempt <= FINALIZE_RENAME_ATTEMPTS; ++attempt) {
    auto renamed = files.replace_rename(partial, target);
    if (renamed) return target;
    last = renamed.error();
    // Another program (a virus scanner, an indexer) may hold the file for a moment.
    if (attempt < FINALIZE_RENAME_ATTEMPTS) std::this_thread::sleep_for(settings.rename_retry_delay);
  }
  (void)files.delete_file(target);
  return base::unexpected(IoError{last, {}});
}

void remove_stale_partials(platform::Files& files, const std::filesystem::path& folder) {
  auto listing = files.list_folder(folder);
  if (!listing) return;
  for (const auto& item : *listing) {
    if (!item) continue;
    const platform::FolderEntry& entry = *item;
    if (!entry.text_name.ends_with(PARTIAL_SUFFIX)) continue;
    // Only what the listing says: a folder, a link or a junction is never followed or removed.
    if (entry.attributes & platform::kFileAttributeDirectory) continue;
    if ((entry.attributes & platform::kFileAttributeReparsePoint) &&
        platform::is_name_surrogate(entry.reparse_tag)) {
      continue;
    }
    platform::FileTime now = files.system_time();
    // A write time in the future (a clock set back, a copied file) proves nothing about age.
    if (entry.last_write > now) continue;
    if (now - entry.last_write >= STALE_PARTIAL_AGE) (void)files.delete_file(folder / entry.name);
  }
}

}  // namespace downloads
