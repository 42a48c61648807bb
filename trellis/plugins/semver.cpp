/*
 * Parses semantic versions and orders them by precedence. parse_semver first peels off the build
 * part at the first '+', then the pre-release part at the first '-', and then requires exactly
 * three numeric core parts. compare ignores the build and compares the core numbers first, then
 * the pre-release identifiers.
 */
#include "trellis/plugins/semver.h"

#include <charconv>

namespace trellis::plugins {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are refused, as in "01". from_chars then refuses any value above
  // 18446744073709551615.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers' checks refuse those empty parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  SemVer v;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The '-' is searched only in the text before '+', so a '-' inside the build is not taken as a
  // pre-release. The first '-' starts the pre-release, so "1.2.3-rc-1" has the single identifier
  // "rc-1".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
        return std::nullopt;
      }
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // When only one side has a pre-release, that side is the lower, so 1.0.0-alpha < 1.0.0.
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digit strings of equal length compare like their numbers. So "2" comes before "10" by
      // length, and "12" before "19" by text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come first
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list is higher, so alpha < alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace trellis::plugins
