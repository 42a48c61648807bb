// Whether a suite runs under Wine rather than Windows: Wine's ntdll exports wine_get_version,
// Windows' does not. Where Wine answers differently from Windows, a test says so and asserts what
// Windows guarantees only on Windows. On other systems, never.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace windows_test {

inline bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace windows_test
