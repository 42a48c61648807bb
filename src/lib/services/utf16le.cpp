/*
 * Converts between UTF-8 text and little-endian UTF-16 byte buffers, in which each 16-bit unit is
 * written low byte first.
 */
#include "src/lib/services/utf16le.h"

#include "base/utf8.h"

namespace lib {

std::vector<uint8_t> utf16le_bytes(std::string_view utf8, bool terminated) {
  std::u16string units = base::utf8_to_utf16(utf8);
  if (terminated) units.push_back(u'\0');
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // For example, U+00E9 becomes the bytes E9 00.
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::optional<std::string> utf8_from_utf16le(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2) return std::nullopt;
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return base::utf16_to_utf8(units);
}

}  // namespace lib
