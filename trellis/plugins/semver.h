// Private to the updater: semantic versions (semver.org 2.0.0) and their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis::plugins {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored by precedence
};

// "1.2.3", "1.2.3-rc.1+build.5"; one leading "v" is allowed. Numbers have no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a has lower, equal or higher precedence than b.
int compare(const SemVer& a, const SemVer& b);

}  // namespace trellis::plugins
