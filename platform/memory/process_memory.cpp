/*
 * Plays the process for tests: each call answers the public field a test set, or fails with its
 * optional error. Token handles count up from 1, and open_tokens_ goes up on each successful open
 * and down on each close.
 */
#include "platform/memory/process_memory.h"

namespace platform {

base::Result<TokenHandle, Win32Error> MemoryProcess::open_process_token(uint32_t) {
  if (open_error) return base::unexpected(*open_error);
  ++open_tokens_;
  return TokenHandle{next_++};
}

base::Result<uint32_t, Win32Error> MemoryProcess::token_elevation_type(TokenHandle token) {
  // A handle of 0, or one at or past next_ (never handed out), is refused before any injected
  // query error is checked.
  if (token.value == 0 || token.value >= next_) return base::unexpected(kErrorInvalidHandle);
  if (query_error) return base::unexpected(*query_error);
  return elevation_type;
}

void MemoryProcess::close_handle(TokenHandle token) {
  if (token.value != 0 && token.value < next_) --open_tokens_;
}

base::Result<NativePath, Win32Error> MemoryProcess::module_file_name() {
  if (exe_error) return base::unexpected(*exe_error);
  return exe_path;
}

}  // namespace platform
