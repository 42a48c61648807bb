// System messages of the Windows message table.
#include <windows.h>

#include "platform/error.h"
#include "platform/windows/text_windows.h"

namespace platform {

std::optional<std::string> system_message(HResult code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  if (length == 0 || !buffer) return std::nullopt;
  std::wstring_view text(buffer, length);
  // The table's texts end in a line break (and sometimes a blank before it).
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' ||
                           text.back() == L'\n'))
    text.remove_suffix(1);
  std::string out = win::narrow(text);
  LocalFree(buffer);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace platform
