// The page's files as the korvel:// scheme serves them, and the one way every
// answer of the scheme is written, so each one carries the content security
// policy.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/glib_ptr.h"
#include "shell/shell.h"

namespace korvel::shell {

// The page may load only its own files, inline styles and data: images, and
// may connect only to the command channel.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "connect-src korvel://app/ipc/";

// Where the embedded bundle keeps the icons (the page: kEmbeddedPageRoot).
inline constexpr char kEmbeddedIconRoot[] = "/ru/korvel/desktop/icons";

// Makes the bundle compiled into the program visible to g_resources_*; safe
// to call more than once.
void register_embedded_resources();

// The MIME type for a file name, by its extension; unknown ones are sent as
// opaque bytes so the view never guesses.
std::string content_type_for(std::string_view file_name);

// The embedded file `path` (relative, "/"-separated) under `root`; null when
// there is none.
GBytesPtr find_resource(const std::string& root, std::string_view path);

// Finishes `request` with `status`, `content_type` and `body`.
void respond(WebKitURISchemeRequest* request, unsigned status, const std::string& content_type, GBytes* body);
void respond_json(WebKitURISchemeRequest* request, unsigned status, const nlohmann::ordered_json& body);

}  // namespace korvel::shell
