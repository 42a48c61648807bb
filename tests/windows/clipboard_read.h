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

// Nothing when the clipboard stays busy.
inline std::optional<ClipboardContents> read_clipboard() {
  bool opened = false;
  for (int i = 0; i < 200 && !(opened = OpenClipboard(nullptr)); ++i) Sleep(5);
  if (!opened) return std::nullopt;
  ClipboardContents c;
  for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) c.formats.push_back(f);
  if (auto text = global_bytes(GetClipboardData(CF_UNICODETEXT))) c.unicode_text = *text;
  c.html = global_bytes(GetClipboardData(RegisterClipboardFormatW(L"HTML Format")));
  CloseClipboard();
  return c;
}

}  // namespace windows_test
