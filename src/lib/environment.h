// What the program's handlers and command bodies work with besides the application: the
// process's arguments, the platform services, the runtime and the download transfer. The
// product's are the system's (product_environment); tests hand in memory doubles.
//
// Threads: built before the application and read-only afterwards. The registry, credential
// store, clipboard and toasts are used on the main thread only (by the synchronous commands and
// the setup hook); the rest may be used from any thread.
#pragma once

#include <memory>

#include "platform/clipboard.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/toasts.h"
#include "src/fetch/transfer.h"
#include "src/lib/launch_flags.h"
#include "trellis/runtime.h"

namespace lib {

struct Environment {
  ArgumentSource arguments = process_arguments;
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::Process> process;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<platform::Clipboard> clipboard;
  platform::ClipboardOpenSettings clipboard_open;
  std::shared_ptr<platform::Toasts> toasts;
  platform::Files* files = &platform::system_files();
  // Null: the process's runtime, started on first use.
  trellis::Runtime* runtime = nullptr;
  // The HTTP/1.1 client of the downloads; null: the process's.
  fetch::HttpClientSlot* http = nullptr;
  // Null: the product's, on the process's runtime, built by the first download.
  std::shared_ptr<const fetch::TransferEnv> transfer;

  trellis::Runtime& runtime_or_process() const;
  const fetch::TransferEnv& transfer_or_product() const;
};

// The system's services.
std::shared_ptr<Environment> product_environment();

// The transfer's environment on a runtime and files: its blocking pool, its workers for HTTP/3,
// the system's resolver and HTTP/3 configuration, the product's time constants.
std::shared_ptr<const fetch::TransferEnv> transfer_env(trellis::Runtime& runtime,
                                                       platform::Files& files);

}  // namespace lib
