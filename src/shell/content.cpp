#include "shell/content.h"

#include <array>
#include <mutex>
#include <utility>

#include <gio/gio.h>
#include <libsoup/soup.h>

extern "C" void korvel_shell_register_resource(void);

namespace korvel::shell {

void register_embedded_resources() {
  // call_once makes repeated calls, from any thread, register the bundle a single time.
  static std::once_flag once;
  std::call_once(once, [] { korvel_shell_register_resource(); });
}

std::string content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The name must be longer than the extension, so a bare ".js" is sent as opaque bytes.
    // Matching is case-sensitive, so "logo.PNG" also falls to application/octet-stream.
    if (file_name.size() > extension.size() && file_name.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

GBytesPtr find_resource(const std::string& root, std::string_view path) {
  // For example root "/app/page" and "js/main.js" give "/app/page/js/main.js"; a failed lookup
  // returns null, which callers treat as not found.
  std::string full = root + "/" + std::string(path);
  return GBytesPtr(g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

void respond(WebKitURISchemeRequest* request, unsigned status, const std::string& content_type, GBytes* body) {
  // The response reads from a stream over the same bytes and takes the byte count as its length.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here are all the page sees, so the type goes in too.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_json(WebKitURISchemeRequest* request, unsigned status, const nlohmann::ordered_json& body) {
  // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
  // throwing while the answer is written.
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  respond(request, status, "application/json", bytes.get());
}

}  // namespace korvel::shell
