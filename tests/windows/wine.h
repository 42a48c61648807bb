// Whether a Windows suite runs under Wine rather than Windows: Wine's ntdll exports
// wine_get_version, Windows' does not. Where Wine answers differently from Windows, a test says so
// and asserts what Windows guarantees only on Windows.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace windows_test {

inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace windows_test
#endif
