/*
 * Converts text between UTF-8, UTF-32 and UTF-16. Every UTF-8 reader here goes through
 * next_scalar: the strict ones stop at its first failure, while the lossy ones and utf8_to_utf16
 * put U+FFFD in place of each failed sequence. append_utf8 is the one encoder the UTF-32 and
 * UTF-16 paths share. from_utf16 serves both UTF-16 readers, and its kLossy flag chooses between
 * failing and replacing.
 */
#include "base/utf8.h"

#include <cstdint>

namespace base {
namespace {

// Decodes one scalar at bytes[i]. Returns the scalar and advances i; on an ill-formed sequence
// returns nothing and advances i past the maximal subpart (at least one byte).
std::optional<char32_t> next_scalar(std::string_view bytes, std::size_t& i) {
  // Precondition: i < bytes.size(); every caller loops on that test.
  const auto b0 = static_cast<uint8_t>(bytes[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
  // Range allowed for the first continuation byte only. E0 and F0 raise the floor to refuse
  // overlongs, ED lowers the ceiling to refuse surrogates, and F4 caps scalars at U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes each fail alone, consuming exactly one byte.
    ++i;
    return std::nullopt;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= bytes.size()) return std::nullopt;
    const auto b = static_cast<uint8_t>(bytes[i]);
    // i is left on the bad byte, so it starts the next sequence. For example, ED A0 80 fails at A0
    // after consuming only ED, and then A0 and 80 each fail as lead bytes, giving three U+FFFD in
    // the lossy readers.
    if (b < lo || b > hi) return std::nullopt;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Each byte yields at most one scalar, so this reservation is an upper bound.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto cp = next_scalar(bytes, i);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!next_scalar(bytes, i)) return false;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto cp = next_scalar(bytes, i);
    out.push_back(cp ? *cp : kReplacementChar);
  }
  return out;
}

// No range check: values above U+10FFFF or in the surrogate range are written in the same bit
// layout.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

std::size_t count_scalars(std::string_view bytes) {
  std::size_t n = 0, i = 0;
  while (i < bytes.size()) {
    // The result is ignored. Each call advances at least one byte, so E2 82 at the end counts as
    // one.
    next_scalar(bytes, i);
    ++n;
  }
  return n;
}

std::u16string utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = next_scalar(bytes, i).value_or(kReplacementChar);
    // Example: U+1F600 leaves F600, giving D800+3D = D83D and DC00+200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

namespace {
template <bool kLossy>
std::optional<std::string> from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!kLossy) return std::nullopt;
      u = kReplacementChar;
    }
    append_utf8(out, u);
  }
  return out;
}
}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  return from_utf16<false>(units);
}

// With kLossy true, from_utf16 never returns nothing.
std::string utf16_to_utf8_lossy(std::u16string_view units) { return *from_utf16<true>(units); }

}  // namespace base
