/*
 * Turns "%XX" escapes back into bytes and writes bytes as "%XX". One decoder refuses the whole
 * input on a malformed escape; the other copies that escape unchanged. Both decoders read their
 * digits through hex_value.
 */
#include "base/percent.h"

namespace base {

bool is_ascii_hex_digit(char c) { return hex_value(c) >= 0; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the '%', so "%4" at the end of the input fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A trailing "%" or an escape such as "%zz" falls through and is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high nibble comes first, so 0x2F becomes "%2F".
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

}  // namespace base
