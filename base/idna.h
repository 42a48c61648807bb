// Domain to ASCII: UTS #46 ToASCII with the flags the URL Standard uses (CheckBidi, CheckJoiners,
// nontransitional processing; no STD3 rules, no DNS length check, no hyphen check). Internal to
// the URL parser; one implementation per platform (ICU on Linux, normaliz on Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::idna {

// `domain` is valid UTF-8. Nothing when UTS #46 reports an error the URL Standard counts.
// The caller checks for an empty result and forbidden domain code points.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace base::idna
