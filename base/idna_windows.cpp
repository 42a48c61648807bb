// Domain to ASCII through the system's IDNA conversion (normaliz.dll).
//
// IdnToAscii is not exactly UTS #46 with the URL Standard's flags: it has no switch for CheckBidi
// or CheckJoiners (Windows applies its own IDNA2008 checks), and it refuses names longer than DNS
// allows. Unassigned code points are refused, as UTS #46 does; STD3 rules stay off.
#include "base/idna.h"

#include <windows.h>

#include <winnls.h>

#include <string>

#include "base/utf8.h"

namespace base::idna {

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const std::u16string wide = utf8_to_utf16(domain);
  if (wide.empty() || wide.size() > 0x7FFFFFFF) return std::nullopt;
  const auto* in = reinterpret_cast<const wchar_t*>(wide.data());
  const int in_size = static_cast<int>(wide.size());
  const int needed = IdnToAscii(0, in, in_size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring ascii(static_cast<std::size_t>(needed), L'\0');
  const int written = IdnToAscii(0, in, in_size, ascii.data(), needed);
  if (written <= 0) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(written));
  for (int i = 0; i < written; ++i) {
    if (ascii[i] >= 0x80) return std::nullopt;
    out += static_cast<char>(ascii[i]);
  }
  return out;
}

}  // namespace base::idna
