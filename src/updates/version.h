// Semantic versions (semver.org 2.0): MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and optional build metadata after "+".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::updates {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre_release;
};

// Reads a version strictly: numbers without leading zeros, identifiers of
// [0-9A-Za-z-] that are not empty. Build metadata is checked and dropped,
// since it never affects precedence. None for anything else.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` precedes, equals or follows `b`; a
// pre-release precedes its release ("1.0.0-rc.1" < "1.0.0").
int compare_versions(const Version& a, const Version& b);

}  // namespace korvel::updates
