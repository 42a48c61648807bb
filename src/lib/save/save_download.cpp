// Saving a file the page holds, and revealing saved files.
#include "src/lib/save/save_download.h"

namespace lib {
namespace {

// Every failure below answers one of the save_messages texts, wrapped as an error through this
// helper.
base::Unexpected<std::string> message(std::string_view text) {
  return base::unexpected(std::string(text));
}

}  // namespace

SaveOutcome write_saved_download(platform::Files& files, const std::filesystem::path& folder,
                                 std::string_view name, std::string_view bytes) {
  // The size first: an oversized body is refused whatever its name.
  if (bytes.size() > SAVE_SIZE_LIMIT) return message(save_messages::kTooLarge);
  // The blocked-extension check runs on the sanitized name, the one that is actually created, not
  // on the raw request.
  std::optional<std::string> safe = downloads::sanitize_file_name(name);
  if (!safe) return message(save_messages::kInvalidName);
  if (downloads::is_blocked_extension(*safe)) return message(save_messages::kExecutable);

  // From here on only the created path is used: it is what gets deleted on failure, zone-marked
  // and answered.
  auto created = downloads::create_unique_file(files, folder, *safe);
  if (!created) return message(save_messages::kCannotCreate);
  std::filesystem::path path = std::move(created->path);
  platform::FileHandle file = std::move(created->handle);

  // Flushed to disk before the answer, so an answered path always names a complete file.
  if (!files.write(file, bytes) || !files.flush(file)) {
    (void)file.close();
    (void)files.delete_file(path);
    return message(save_messages::kIncomplete);
  }
  (void)file.close();
  // The mark is applied after the close, and its result is not checked, so a failed mark still
  // answers the path.
  downloads::mark_zone_identifier(files, path);
  return path;
}

// The steps run in order: header, body, folder, then the blocking write. The first step that fails
// gives the answer.
boost::asio::awaitable<base::Result<std::string, std::string>> save_download(
    platform::Files& files, downloads::SavedDownloads& saved, std::optional<std::string> header,
    SaveBody body, FolderResolver downloads_folder, BlockingRunner run_blocking) {
  auto name = decode_file_name_header(header);
  if (!name) co_return base::unexpected(std::move(name.error()));
  auto bytes = read_save_body(std::move(body));
  if (!bytes) co_return base::unexpected(std::move(bytes.error()));
  auto folder = downloads_folder();
  // Any error text from the resolver is replaced by kUnsupported.
  if (!folder) co_return message(save_messages::kUnsupported);

  // The data is moved into the job so that it owns everything it uses on the pool; only files is
  // captured by reference.
  SaveJob job = [&files, folder = std::move(*folder), name = std::move(*name),
                 bytes = std::move(*bytes)] {
    return write_saved_download(
        files, folder, name,
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  std::optional<SaveOutcome> outcome = co_await run_blocking(std::move(job));
  // An empty optional means the job never completed. An error from write_saved_download is passed
  // on unchanged.
  if (!outcome) co_return message(save_messages::kNotSaved);
  if (!*outcome) co_return base::unexpected(std::move(outcome->error()));

  // A path is recorded only after a complete write; this is what later lets reveal_saved accept
  // it.
  saved.record_saved_download(outcome->value());
  co_return platform::path_to_utf8_lossy(outcome->value());
}

base::Result<void, std::string> reveal_saved(std::string_view path,
                                             const downloads::SavedDownloads& saved,
                                             const RevealFn& reveal) {
  std::filesystem::path target = platform::path_from_utf8(path);
  // The lock is held only inside the search; the reveal runs without it.
  if (!saved.is_saved_download(target)) return message(save_messages::kNotOurs);
  // The opener's own error text is dropped in favour of kRevealFailed.
  if (!reveal(target)) return message(save_messages::kRevealFailed);
  return {};
}

}  // namespace lib
