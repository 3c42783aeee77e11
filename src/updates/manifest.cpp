/*
 * Parses a release manifest body with nlohmann::json without throwing. It checks, in order, the
 * top-level object, the `version` text and the `platforms` object. It then picks out the entry for
 * one platform. Every structural failure returns the same `unreadable` error. A version text that
 * does not parse gets its own reason quoting that text.
 */
#include "updates/manifest.h"

#include <nlohmann/json.hpp>

namespace korvel::updates {

Result<Manifest> read_manifest(std::string_view body, std::string_view platform) {
  const TextError unreadable{"описание выпуска не читается"};
  // With allow_exceptions set to false, a parse error gives a discarded value instead of throwing.
  // An empty body or HTML is discarded, and is refused on the next line.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return unreadable;
  auto version = parsed.find("version");
  auto platforms = parsed.find("platforms");
  if (version == parsed.end() || !version->is_string() || platforms == parsed.end() || !platforms->is_object())
    return unreadable;

  Manifest manifest;
  // The raw text is kept before validation so the error below can quote it, e.g. "v0.4.2".
  manifest.version_text = version->get<std::string>();
  std::optional<Version> read = parse_version(manifest.version_text);
  if (!read) return TextError{"неверная версия в описании выпуска: " + manifest.version_text};
  manifest.version = std::move(*read);

  auto entry = platforms->find(std::string(platform));
  // A manifest without an entry for this platform is still a success, with `file` left empty, so
  // the caller can see the version without anything to download.
  if (entry == platforms->end()) return manifest;
  // An entry that exists but is not an object, such as a bare URL string, is refused rather than
  // treated as absent.
  if (!entry->is_object()) return unreadable;
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return unreadable;
  // Only `url` and `signature` are read from the entry. Other keys, and `notes` and `pub_date` at
  // the top, are never looked at.
  manifest.file = ReleaseFile{url->get<std::string>(), signature->get<std::string>()};
  return manifest;
}

}  // namespace korvel::updates
