// JSON text as the web platform reads it: strings are USVStrings, so an unpaired surrogate escape
// ("\uD800" alone) stands for U+FFFD. Boost.JSON refuses such escapes; this rewrites them first.
#pragma once

#include <string>
#include <string_view>

namespace urlparse {

// Replaces every "\uXXXX" escape of an unpaired surrogate with "\uFFFD"; the rest is unchanged.
std::string replace_lone_surrogate_escapes(std::string_view json);

}  // namespace urlparse
