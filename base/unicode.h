// Unicode character facts the naming rules need, without any OS or library call.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The White_Space property.
bool is_white_space(char32_t c);

// Full upper-case mapping (special casing included, so U+00DF becomes "SS"), locale-independent.
std::u32string to_upper(std::u32string_view text);

// ASCII letters A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace base
