// The drive's web pages as built from server/web, compiled into the server.
#pragma once

#include <span>
#include <string_view>

namespace korvel::server {

struct WebAsset {
  std::string_view path;   // relative to the build's output folder: "index.html", "assets/…"
  std::string_view bytes;
};

std::span<const WebAsset> web_assets();

}  // namespace korvel::server
