// How the GTK clipboard stand-in offers the Windows formats to other programs.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The part of CF_HTML data between its StartFragment and EndFragment offsets; the whole data
// when the header does not give two offsets that fit.
std::string cf_html_fragment(std::string_view cf_html);

// CF_UNICODETEXT bytes (UTF-16LE, up to the first NUL unit) as UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string unicode_text_to_utf8(std::string_view utf16le);

}  // namespace platform
