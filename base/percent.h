// Percent-encoding and -decoding of byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// "%" and two hex digits become a byte; any other "%" makes the whole input invalid.
std::optional<std::string> percent_decode_strict(std::string_view text);

// The WHATWG rule: a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Appends "%XX" with upper-case hex digits.
void append_percent_encoded(std::string& out, unsigned char byte);

bool is_ascii_hex_digit(char c);
int hex_value(char c);  // -1 for a non-hex character

}  // namespace base
