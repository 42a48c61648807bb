// UTF-8 and the UTF-16 text of the Win32 "W" calls (wchar_t is a UTF-16 unit on Windows).
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace platform::win {

// Ill-formed UTF-8 is read with U+FFFD in place of each bad sequence.
inline std::wstring wide(std::string_view utf8) {
  std::u16string units = base::utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

// An unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
  return base::utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace platform::win
