// Inside the api module only: the libcurl transport and the helpers that
// turn its outcomes into ApiErrors.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"

namespace korvel::api {

// Receives a 2xx answer's body in chunks of at most 256 KiB; false stops it.
using BodySink = std::function<bool(std::string_view chunk)>;

struct HttpRequest {
  std::string_view method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // sent as is, binary-safe
  // When set, the body of a 2xx answer goes here instead of into
  // HttpAnswer::body. Without it a 2xx answer is collected whole; of any
  // other answer only the first 64 KiB are kept, the rest is read and dropped.
  const BodySink* sink = nullptr;
  Limit limit = Limit::WholeRequest;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  bool sink_stopped = false;  // the sink returned false
};

// One HTTP client: a libcurl share (connections, DNS, TLS sessions) and a
// pool of transfer handles that attach to it. Safe for concurrent use.
class HttpClient {
 public:
  // Fails with libcurl's reason when it cannot be set up.
  static Result<std::shared_ptr<HttpClient>, std::string> create(TimeLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the whole answer. Fails with
  // Unreachable and the transport's own text (never containing headers, so
  // never the token), marked `certificate` when the server's certificate
  // could not be confirmed.
  Result<HttpAnswer, ApiError> perform(const HttpRequest& request);

  struct Share;
  struct EasyPool;

 private:
  HttpClient(std::unique_ptr<Share> share, std::unique_ptr<EasyPool> pool);
  // Declared in this order so the pool's handles are cleaned before the
  // share they are attached to.
  std::unique_ptr<Share> share_;
  std::unique_ptr<EasyPool> pool_;
};

// 401/428 without a message; other statuses with "detail" when a string.
ApiError error_from_status(long status, std::string_view body);
ApiError unreachable(std::string cause);
// The failure a caller's own stop produces (ApiError::stopped).
ApiError stopped_error();

// What one API call sends: base + "/api/v1" + path, with the bearer token
// when `token` is not empty, and `body` (when given) of `content_type`.
struct ApiCall {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> body;
  std::string_view content_type;
  const BodySink* sink = nullptr;
  // A status outside 2xx that is an answer here, not an error (0: none).
  long also_accept = 0;
  // File content (a part, a download) runs under the stall limit.
  Limit limit = Limit::WholeRequest;
};

// 2xx → the answer (sink_stopped tells a sink's stop), else its ApiError.
ApiResult<HttpAnswer> send(HttpClient& http, std::string_view base, std::string_view token, const ApiCall& call);

// Parses a body as JSON and decodes it as T; Unreachable with the parser's
// or decoder's text otherwise.
template <typename T>
ApiResult<T> read_record(std::string_view body) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return unreachable(e.what());
  }
  return decode<T>(parsed);
}

}  // namespace korvel::api
