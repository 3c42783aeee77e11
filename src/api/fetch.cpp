// Plain downloads of whole addresses, outside the drive's API.
#include <string>

#include "api/http_client.h"

namespace korvel::api {

ApiResult<Response> fetch(std::string_view url, std::string_view accept, uint64_t limit, Limit time,
                          TimeLimits limits) {
  auto http = HttpClient::create(limits);
  if (!http.ok()) return unreachable("HTTP-клиент: " + http.error());
  std::string body;
  bool too_large = false;
  const BodySink sink = [&](std::string_view chunk) {
    if (chunk.size() > limit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  HttpRequest request{"GET", std::string(url), {"Accept: " + std::string(accept)}, std::nullopt, &sink, time};
  auto answer = (*http)->perform(request);
  if (!answer.ok()) return std::move(answer).error();
  if (too_large) return ApiError{ApiErrorKind::Failed, "Ответ сервера слишком велик"};
  if (answer->status >= 200 && answer->status < 300) return Response{answer->status, std::move(body)};
  return Response{answer->status, std::move(answer->body)};
}

}  // namespace korvel::api
