/*
 * Runs the download command as a fixed sequence: the id check, registration, the input checks, the
 * transfer, and then recording the saved file. Registration comes before the input checks, so the
 * guard is already held for every later refusal and releases the id when the coroutine returns.
 */
#include "src/fetch/fetch.h"

#include <utility>

#include "platform/files.h"
#include "src/fetch/download_url.h"

namespace fetch {

namespace asio = boost::asio;

namespace {

const std::string kUnsupported = "UNSUPPORTED";

}  // namespace

asio::awaitable<base::Result<std::string, std::string>> fetch_download(
    FetchDownloadArgs args, FetchDownloadContext context) {
  using Answer = base::Result<std::string, std::string>;
  if (!is_valid_download_id(args.id)) co_return base::unexpected(kUnsupported);

  auto registered = context.active->register_download(args.id, args.owner_label);
  if (!registered) {
    co_return base::unexpected(std::string(
        registered.error() == ActiveDownloads::Refusal::kAlreadyCancelled
            ? "CANCELLED"
            : "이미 내려받고 있는 파일입니다."));
  }
  // Dropped when this task ends, after the answer is made and before the page receives it.
  ActiveDownloadGuard guard = std::move(registered->guard);
  std::shared_ptr<DownloadControl> control = std::move(registered->control);

  if (!context.downloads_folder) co_return base::unexpected(kUnsupported);
  // Both checks run whatever the first one says.
  auto url = validate_download_url(args.url);
  auto name = downloads::sanitize_file_name(args.name);
  if (!url || !name) co_return base::unexpected(kUnsupported);
  if (downloads::is_blocked_extension(*name)) co_return base::unexpected(kUnsupported);
  // A slot given in the context overrides the process-wide one, and a slot whose get() yields
  // nothing is answered as UNSUPPORTED rather than with an error text.
  auto client = (context.http ? *context.http : http_client_slot()).get();
  if (!client) co_return base::unexpected(kUnsupported);

  // Built before the co_await: g++ 12 destroys aggregate temporaries inside one twice.
  TransferRequest request{std::move(*url),         std::move(*name), *context.downloads_folder,
                          args.size,               std::move(args.on_progress),
                          control,                 std::move(*client)};
  auto outcome = co_await transfer_download(*context.env, std::move(request));
  // Transfer failures become the page text, so a Cancelled kind yields the plain CANCELLED string.
  if (!outcome) co_return base::unexpected(download_error_text(outcome.error()));
  // The file is recorded only after a successful transfer, and before its path is turned into
  // text.
  context.saved->record_saved_download(*outcome);
  co_return Answer(platform::path_to_utf8_lossy(*outcome));
}

}  // namespace fetch
