// The release manifest served at {update base}/downloads/latest.json:
//
//   {"version": "0.4.2", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "…", "signature": "…"}}}
//
// `signature` is the Base64 of the release file's minisign signature file.
// `notes` and `pub_date` are not used and may be missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updates/version.h"

namespace korvel::updates {

struct ReleaseFile {
  std::string url;
  std::string signature;  // Base64 of the signature file
};

struct Manifest {
  Version version;
  std::string version_text;
  // None when the manifest names no file for the platform asked for.
  std::optional<ReleaseFile> file;
};

// Reads a manifest body for `platform`, strictly: an object with a valid
// `version` text and a `platforms` object whose entry for `platform`, when
// present, holds `url` and `signature` texts. Fails with a Russian reason.
Result<Manifest> read_manifest(std::string_view body, std::string_view platform);

}  // namespace korvel::updates
