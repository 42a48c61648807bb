// Facts about the running process: its token's elevation type (OpenProcessToken,
// GetTokenInformation with TokenElevationType, CloseHandle) and the path of its own executable
// (GetModuleFileNameW with no module).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

inline constexpr uint32_t kTokenQuery = 0x0008;  // TOKEN_QUERY

// TOKEN_ELEVATION_TYPE
inline constexpr uint32_t kTokenElevationTypeDefault = 1;
inline constexpr uint32_t kTokenElevationTypeFull = 2;
inline constexpr uint32_t kTokenElevationTypeLimited = 3;

// A path in the system's own form: UTF-16 units on Windows, bytes here.
#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// As text: a unit that cannot be converted becomes U+FFFD.
std::string native_path_to_text(const NativePath& path);
// From text (here the bytes as they are).
NativePath native_path_from_text(std::string_view text);

struct TokenHandle {
  uint64_t value = 0;
};

class Process {
 public:
  virtual ~Process() = default;

  // OpenProcessToken of the current process.
  virtual base::Result<TokenHandle, Win32Error> open_process_token(uint32_t desired_access) = 0;
  // GetTokenInformation(TokenElevationType) into a 4-byte value.
  virtual base::Result<uint32_t, Win32Error> token_elevation_type(TokenHandle token) = 0;
  // CloseHandle.
  virtual void close_handle(TokenHandle token) = 0;
  // GetModuleFileNameW(NULL): the full path of the running executable.
  virtual base::Result<NativePath, Win32Error> module_file_name() = 0;
};

// The running process of this system. Here the effective user root counts as a full token and
// every other user as the default token; the executable is /proc/self/exe.
std::unique_ptr<Process> make_current_process();

}  // namespace platform
