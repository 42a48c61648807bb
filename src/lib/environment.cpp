/*
 * Builds the system Environment and resolves its two optional members, the runtime and the
 * download transfer, to the process's own when they are null.
 */
#include "src/lib/environment.h"

namespace lib {

// Both the file work and the HTTP/3 blocking work use the runtime's blocking pool; files is held
// by address, so it must outlive the result.
std::shared_ptr<const fetch::TransferEnv> transfer_env(trellis::Runtime& runtime,
                                                       platform::Files& files) {
  auto env = std::make_shared<fetch::TransferEnv>();
  env->files = &files;
  env->blocking = runtime.blocking_pool().get_executor();
  env->quic.blocking = runtime.blocking_pool().get_executor();
  return env;
}

std::shared_ptr<Environment> product_environment() {
  auto env = std::make_shared<Environment>();
  env->arguments = process_arguments;
  env->registry = platform::make_current_user_registry();
  env->process = platform::make_current_process();
  env->credentials = platform::make_credential_store();
  env->clipboard = platform::make_clipboard();
  env->toasts = platform::make_toasts();
  env->files = &platform::system_files();
  return env;
}

trellis::Runtime& Environment::runtime_or_process() const {
  return runtime ? *runtime : trellis::runtime();
}

const fetch::TransferEnv& Environment::transfer_or_product() const {
  if (transfer) return *transfer;
  // Built once, on the first call made without a transfer, and shared by every later call.
  static const std::shared_ptr<const fetch::TransferEnv> product =
      transfer_env(trellis::runtime(), platform::system_files());
  return *product;
}

}  // namespace lib
