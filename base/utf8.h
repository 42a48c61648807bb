// UTF-8 and UTF-16 conversion and validation over Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Strict decoding: nothing for ill-formed input (overlongs, surrogates, values above U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decoding that replaces each maximal ill-formed subpart with U+FFFD (the WHATWG/Unicode rule).
std::u32string decode_utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t scalar);
std::string encode_utf8(std::u32string_view scalars);

// Number of scalar values in valid UTF-8 (ill-formed subparts count as one each).
std::size_t count_scalars(std::string_view bytes);

// UTF-8 to UTF-16; ill-formed input is replaced as in decode_utf8_lossy.
std::u16string utf8_to_utf16(std::string_view bytes);
// UTF-16 to UTF-8; nothing when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);
// UTF-16 to UTF-8 with each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

}  // namespace base
