// The running process: its token's elevation type and its executable's path.
#include <windows.h>

#include "platform/process.h"

namespace platform {
namespace {

HANDLE handle_of(TokenHandle token) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(token.value));
}

class WindowsProcess final : public Process {
 public:
  base::Result<TokenHandle, Win32Error> open_process_token(uint32_t desired_access) override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), desired_access, &token))
      return base::unexpected(Win32Error(GetLastError()));
    return TokenHandle{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token))};
  }

  base::Result<uint32_t, Win32Error> token_elevation_type(TokenHandle token) override {
    TOKEN_ELEVATION_TYPE type{};
    static_assert(sizeof type == 4);
    DWORD size = 0;
    if (!GetTokenInformation(handle_of(token), TokenElevationType, &type, sizeof type, &size))
      return base::unexpected(Win32Error(GetLastError()));
    return uint32_t(type);
  }

  void close_handle(TokenHandle token) override { CloseHandle(handle_of(token)); }

  base::Result<NativePath, Win32Error> module_file_name() override {
    // A path that does not fit is cut and ERROR_INSUFFICIENT_BUFFER set: try with more room,
    // up to the longest path Windows has.
    for (DWORD size = MAX_PATH;; size *= 2) {
      NativePath path(size, L'\0');
      SetLastError(0);
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), size);
      if (n == 0) return base::unexpected(Win32Error(GetLastError()));
      if (n < size && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        path.resize(n);
        return path;
      }
      if (size >= 32768) return base::unexpected(kErrorFilenameExcedRange);
    }
  }
};

}  // namespace

std::unique_ptr<Process> make_current_process() { return std::make_unique<WindowsProcess>(); }

}  // namespace platform
