/*
 * Answers Unicode questions from fixed code point ranges and a sorted table, with no locale. White
 * space is checked against fixed ranges, and upper-casing looks each code point up in kUpper by
 * binary search. Lowering and comparison touch only ASCII letters.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>

namespace base {
namespace {

// A row maps the code point cp to len code points (at most 3) stored at the front of out.
struct UpperRow {
  char32_t cp;
  uint8_t len;
  char32_t out[3];
};

constexpr UpperRow kUpper[] = {
#include "base/upper_table.inc"
};

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string to_upper(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // lower_bound requires kUpper to be sorted by ascending cp; each code point costs a
    // logarithmic search.
    auto it = std::lower_bound(std::begin(kUpper), std::end(kUpper), c,
                               [](const UpperRow& r, char32_t v) { return r.cp < v; });
    if (it != std::end(kUpper) && it->cp == c) {
      out.append(it->out, it->len);
    } else {
      // A code point with no row upper-cases to itself.
      out.push_back(c);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A-Z are folded, so non-ASCII bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
