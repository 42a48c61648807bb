// Whatever the page sends as a name, a sanitised name is a plain, safe Windows file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "src/downloads/downloads.h"

namespace {

// Aborts the process on a failed condition, so the fuzzer records the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// True for a scalar a sanitised name must never hold: C0 and C1 controls, the punctuation Windows
// reserves, and the listed bidi and zero-width format characters.
bool is_refused(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == '"' || c == '*' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c == 0x061C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto name = downloads::sanitize_file_name(input);
  // A name the sanitiser refuses outright is not checked further.
  if (!name) return 0;
  auto scalars = base::decode_utf8(*name);
  check(scalars.has_value());
  check(!scalars->empty());
  check(scalars->size() <= downloads::MAX_NAME_CHARS + 1);
  for (char32_t c : *scalars) check(!is_refused(c));
  // The name must not end in a dot or a space.
  check(scalars->back() != '.' && scalars->back() != ' ');

  auto split = downloads::split_extension(*name);
  // Splitting loses and adds nothing: stem then extension rebuilds the name exactly.
  check(std::string(split.stem) + std::string(split.extension) == *name);
  (void)downloads::is_blocked_extension(*name);
  return 0;
}
