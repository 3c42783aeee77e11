/*
 * Parses semantic version text into `Version` and orders two versions. `parse_version` first cuts
 * off and checks the build metadata after the first '+'. It then takes the pre-release after the
 * first '-' that remains, and finally requires exactly three dot-separated numbers in the core.
 * `compare_versions` orders the three numbers, then the pre-release identifiers one by one through
 * `compare_identifiers`, with the longer list winning when every shared identifier ties.
 */
#include "updates/version.h"

#include <charconv>

namespace korvel::updates {
namespace {

// ASCII digits only; an empty string is not a number, so empty parts are refused.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros ("01") and, through from_chars's out-of-range error, values above the
// uint64_t maximum such as 18446744073709551616.
std::optional<uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "rc..1" gives "rc", "", "1" and "" gives one empty part, so callers catch
// doubled or trailing dots by checking each part.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Numeric identifiers rank below alphanumeric ones; two alphanumeric ones compare byte by byte, so
// "A" precedes "a".
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Both are free of leading zeros, so the longer one is larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int compare_numbers(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  Version version;
  // Searched only after the metadata is cut, so a '-' inside the metadata is not taken as a
  // pre-release; later '-' characters stay inside identifiers, as in "x-y".
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      // A numeric identifier must also pass `number`, which refuses "01" and values too large for
      // uint64_t.
      if (!is_identifier(part) || (is_digits(part) && !number(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
  }
  // Also refuses a core that had a '-' in it: "0.-4.1" leaves the core "0.", which splits into
  // only two parts.
  std::vector<std::string_view> numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = number(numbers[0]);
  auto minor = number(numbers[1]);
  auto patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  for (int order : {compare_numbers(a.major, b.major), compare_numbers(a.minor, b.minor),
                    compare_numbers(a.patch, b.patch)}) {
    if (order != 0) return order;
  }
  // A release follows any pre-release with the same numbers, and two releases with the same
  // numbers are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (int order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  // All shared identifiers are equal, so the longer list follows: "alpha" precedes "alpha.1".
  return compare_numbers(a.pre_release.size(), b.pre_release.size());
}

}  // namespace korvel::updates
