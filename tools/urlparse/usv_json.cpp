#include "tools/urlparse/usv_json.h"

#include <cstdint>
#include <optional>

#include "base/percent.h"

namespace urlparse {
namespace {

// The code unit of a "\uXXXX" escape starting at json[i], if there is one.
std::optional<uint32_t> unicode_escape_at(std::string_view json, std::size_t i) {
  if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = base::hex_value(json[k]);
    if (d < 0) return std::nullopt;
    unit = unit * 16 + static_cast<uint32_t>(d);
  }
  return unit;
}

bool is_lead(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_trail(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view json) {
  // Outside strings JSON has no backslash, so every backslash starts an escape.
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const auto unit = unicode_escape_at(json, i);
    if (!unit) {
      // Another escape ("\\", "\"", "\n"...): copy both characters so "\\u" is not misread.
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_lead(*unit)) {
      const auto next = unicode_escape_at(json, i + 6);
      if (next && is_trail(*next)) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (is_lead(*unit) || is_trail(*unit)) {
      out += "\\uFFFD";
    } else {
      out.append(json.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace urlparse
