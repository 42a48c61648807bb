/*
 * Converts paths to and from UTF-8 text: on Windows through UTF-16, and elsewhere by re-encoding
 * the bytes so invalid sequences become U+FFFD.
 */
#include "platform/process.h"

#include "base/utf8.h"

namespace platform {

std::string native_path_to_text(const NativePath& path) {
#ifdef _WIN32
  return base::utf16_to_utf8_lossy(std::u16string(path.begin(), path.end()));
#else
  return base::encode_utf8(base::decode_utf8_lossy(path));
#endif
}

NativePath native_path_from_text(std::string_view text) {
#ifdef _WIN32
  std::u16string units = base::utf8_to_utf16(text);
  return NativePath(units.begin(), units.end());
#else
  return NativePath(text);
#endif
}

}  // namespace platform
