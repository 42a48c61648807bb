// The body of the download command: checks what the page gave, registers the download so it can
// be cancelled, carries it to a finished file in the Downloads folder and answers with its path.
// Every refusal and failure is one plain string: "UNSUPPORTED" (the page falls back to the
// browser), "CANCELLED", or a Korean sentence for the user.
//
// Threads: fetch_download runs as one task on the runtime's workers, on a strand of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "src/downloads/downloads.h"
#include "src/fetch/active_downloads.h"
#include "src/fetch/download_error.h"
#include "src/fetch/part_transfer.h"
#include "src/fetch/transfer.h"

namespace fetch {

// The command's arguments, and the label of the web view that called it.
struct FetchDownloadArgs {
  std::string id;
  std::string url;
  std::string name;  // untrusted
  std::uint64_t size = 0;
  ProgressChannel on_progress;
  std::string owner_label;
};

// What the command works with: the managed states, the Downloads folder as the path resolver
// answered (nothing when it failed), the HTTP/1.1 client slot and the transfer's runtime.
struct FetchDownloadContext {
  ActiveDownloads* active = nullptr;
  downloads::SavedDownloads* saved = nullptr;
  std::optional<std::filesystem::path> downloads_folder;
  HttpClientSlot* http = nullptr;  // null: the process's slot
  const TransferEnv* env = nullptr;
};

// The final path as text (sequences that are not text become U+FFFD), or the error text. The
// download's registration is gone by the time this completes, so the page may reuse the id at
// once.
boost::asio::awaitable<base::Result<std::string, std::string>> fetch_download(
    FetchDownloadArgs args, FetchDownloadContext context);

}  // namespace fetch
