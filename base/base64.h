// Standard Base64 (RFC 4648, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding required, no white space.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
