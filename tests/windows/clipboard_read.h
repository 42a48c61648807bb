// Reads the system clipboard with the Win32 calls themselves, as another program would.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace windows_test {

struct ClipboardContents {
  std::string unicode_text;           // CF_UNICODETEXT as UTF-16LE bytes, its NUL unit included
  std::optional<std::string> html;    // "HTML Format", when present
  std::vector<UINT> formats;          // every format offered, in the clipboard's order
};

inline std::optional<std::string> global_bytes(HANDLE data) {
  if (!data) return std::nullopt;
  const void* p = GlobalLock(data);
  if (!p) return std::nullopt;
  std::string bytes(static_cast<const char*>(p), GlobalSize(data));
  GlobalUnlock(data);
  return bytes;
}

// Opens the clipboard, waiting while another program holds it a moment (Windows says nothing
// when it is let go), within a bound far above any run; false when it stays busy.
inline bool open_clipboard_patiently() {
  const ULONGLONG until = GetTickCount64() + 60'000;
  while (!OpenClipboard(nullptr)) {
    if (GetTickCount64() >= until) return false;
    Sleep(5);
  }
  return true;
}

// Nothing when the clipboard stays busy.
inline std::optional<ClipboardContents> read_clipboard() {
  if (!open_clipboard_patiently()) return std::nullopt;
  ClipboardContents c;
  for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) c.formats.push_back(f);
  if (auto text = global_bytes(GetClipboardData(CF_UNICODETEXT))) c.unicode_text = *text;
  c.html = global_bytes(GetClipboardData(RegisterClipboardFormatW(L"HTML Format")));
  CloseClipboard();
  return c;
}

}  // namespace windows_test
