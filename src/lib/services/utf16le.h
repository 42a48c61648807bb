// Text as the little-endian UTF-16 bytes that the registry, the credential store and the
// clipboard hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// With `terminated`, one NUL unit follows the text.
std::vector<uint8_t> utf16le_bytes(std::string_view utf8, bool terminated);

// Nothing for an odd number of bytes or an unpaired surrogate.
std::optional<std::string> utf8_from_utf16le(std::span<const uint8_t> bytes);

}  // namespace lib
