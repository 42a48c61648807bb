// The identifier character test shared by the download tokens and the notification user ids.
// Header-only and pure, so any module may use it from any thread without linking pelm_fetch.
#pragma once

#include <string_view>

namespace fetch {

// True when some byte lies outside [A-Za-z0-9_-]. Bytes, not characters: any non-ASCII text is
// refused. False for the empty text; callers test the length themselves.
constexpr bool has_invalid_id_char(std::string_view text) {
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return true;
  }
  return false;
}

}  // namespace fetch
