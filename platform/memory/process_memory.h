// A process whose token and executable path the test chooses.
#pragma once

#include <optional>

#include "platform/process.h"

namespace platform {

class MemoryProcess final : public Process {
 public:
  // What the calls answer; a set error makes that call fail.
  uint32_t elevation_type = kTokenElevationTypeDefault;
  std::optional<Win32Error> open_error;
  std::optional<Win32Error> query_error;
  NativePath exe_path;
  std::optional<Win32Error> exe_error;

  int open_tokens() const { return open_tokens_; }

  base::Result<TokenHandle, Win32Error> open_process_token(uint32_t desired_access) override;
  base::Result<uint32_t, Win32Error> token_elevation_type(TokenHandle token) override;
  void close_handle(TokenHandle token) override;
  base::Result<NativePath, Win32Error> module_file_name() override;

 private:
  int open_tokens_ = 0;
  uint64_t next_ = 1;
};

}  // namespace platform
