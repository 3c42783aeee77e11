// The API client: URL and header conventions, status mapping, and the JSON
// endpoints.
#include "api/api.h"
#include "api/http_client.h"

namespace korvel::api {

namespace {

using nlohmann::json;

constexpr char kJson[] = "application/json";

std::string decimal(int64_t value) { return std::to_string(value); }

// A missing id is sent as JSON null rather than leaving the member out.
json optional_id(std::optional<int64_t> id) { return id ? json(*id) : json(nullptr); }

// The body as JSON text. A string that is not UTF-8 (a local file name can
// be any bytes) cannot be written as JSON; that fails the request instead of
// throwing out of the module.
ApiResult<std::string> json_text(const json& body) {
  try {
    return body.dump();
  } catch (const json::exception&) {
    return ApiError{ApiErrorKind::Failed, "Текст не в кодировке UTF-8"};
  }
}

}  // namespace

// Builds the URL as base + "/api/v1" + path (the 7 extra reserved bytes are that prefix) and
// attaches the token only when one is given. It then maps the answer: a transport error passes
// through, 2xx or the call's also_accept status is returned, and any other status becomes its
// ApiError.
ApiResult<HttpAnswer> send(HttpClient& http, std::string_view base, std::string_view token, const ApiCall& call) {
  HttpRequest request;
  request.method = call.method;
  request.url.reserve(base.size() + 7 + call.path.size());
  request.url.append(base).append("/api/v1").append(call.path);
  // login passes an empty token, so no Authorization header goes out before sign-in.
  if (!token.empty()) request.headers.push_back("Authorization: Bearer " + std::string(token));
  if (call.body) {
    request.headers.push_back("Content-Type: " + std::string(call.content_type));
  } else if (call.method == "POST") {
    // An empty POST carries no content type rather than curl's form default.
    request.headers.emplace_back("Content-Type:");
  }
  request.body = call.body;
  request.sink = call.sink;
  request.limit = call.limit;

  auto answer = http.perform(request);
  if (!answer.ok()) return std::move(answer).error();
  // also_accept lets one caller treat a single non-2xx status as an answer, as company_changes
  // does with 404.
  const bool accepted = (answer->status >= 200 && answer->status <= 299) || answer->status == call.also_accept;
  if (!accepted) return error_from_status(answer->status, answer->body);
  return std::move(answer).value();
}

ApiResult<LoginResult> login(std::string_view base, const LoginRequest& request) {
  // Each login creates its own HTTP client, not shared with any ApiClient.
  auto http = HttpClient::create();
  if (!http.ok()) return unreachable("HTTP-клиент: " + http.error());
  const json body = {{"email", request.email},
                     {"password", request.password},
                     {"totp", request.totp ? json(*request.totp) : json(nullptr)},
                     {"name", request.name},
                     {"platform", request.platform}};
  auto text = json_text(body);
  if (!text.ok()) return fail(std::move(text).error());
  auto answer = send(**http, base, "", {"POST", "/devices/login", *text, kJson});
  if (!answer.ok()) return fail(std::move(answer).error());
  return read_record<LoginResult>(answer->body);
}

ApiClient::ApiClient(std::string base, std::string token, std::shared_ptr<HttpClient> http)
    : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

Result<ApiClient> ApiClient::create(std::string base, std::string token, TimeLimits limits) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto http = HttpClient::create(limits);
  if (!http.ok()) return TextError{"HTTP-клиент: " + http.error()};
  return ApiClient(std::move(base), std::move(token), std::move(http).value());
}

ApiResult<Response> ApiClient::request(std::string_view method, std::string_view path_and_query,
                                       const std::optional<json>& body) const {
  // text is declared at function scope so that the body call refers to is still alive when send
  // reads it.
  std::string text;
  ApiCall call{method, path_and_query, std::nullopt, kJson};
  if (body) {
    auto dumped = json_text(*body);
    if (!dumped.ok()) return fail(std::move(dumped).error());
    text = std::move(dumped).value();
    call.body = text;
  }
  auto answer = send(*http_, base_, token_, call);
  if (!answer.ok()) return fail(std::move(answer).error());
  // Statuses that send did not accept never reach this line.
  return Response{answer->status, std::move(answer->body)};
}

namespace {

template <typename T>
ApiResult<T> answer_as(ApiResult<Response> response) {
  if (!response.ok()) return fail(std::move(response).error());
  return read_record<T>(response->body);
}

// For calls whose answer body is ignored: only success or the error matters.
ApiResult<void> drop_answer(const ApiResult<Response>& response) {
  if (!response.ok()) return response.error();
  return {};
}

// A body that is not JSON becomes an Unreachable error carrying the parser's message instead of an
// exception.
ApiResult<json> answer_json(ApiResult<Response> response) {
  if (!response.ok()) return fail(std::move(response).error());
  try {
    return json::parse(response->body);
  } catch (const json::exception& e) {
    return unreachable(e.what());
  }
}

// Confirmation objects: any JSON object, passed on with every member.
ApiResult<json> answer_object(ApiResult<Response> response) {
  auto value = answer_json(std::move(response));
  // Valid JSON of another type, such as an array or null, is refused with its type name.
  if (value.ok() && !value->is_object())
    return unreachable("expected an object, got " + std::string(value->type_name()));
  return value;
}

}  // namespace

ApiResult<std::vector<Device>> ApiClient::list_devices() const {
  return answer_as<std::vector<Device>>(request("GET", "/devices"));
}

ApiResult<void> ApiClient::delete_device(int64_t device_id) const {
  return drop_answer(request("DELETE", "/devices/" + decimal(device_id)));
}

ApiResult<SyncChanges> ApiClient::sync_changes(int64_t since) const {
  return answer_as<SyncChanges>(request("GET", "/sync/changes?since=" + decimal(since)));
}

ApiResult<std::optional<CompanyChanges>> ApiClient::company_changes(int64_t since) const {
  const std::string path = "/sync/company/changes?since=" + decimal(since);
  // No body and no content type. 404 is accepted so that it can mean no company rather than an
  // error.
  ApiCall call{"GET", path, std::nullopt, {}};
  call.also_accept = 404;
  auto response = send(*http_, base_, token_, call);
  if (!response.ok()) return fail(std::move(response).error());
  // The 404 check comes before decoding, since that body is not a page of changes.
  if (response->status == 404) return std::optional<CompanyChanges>();
  auto page = read_record<CompanyChanges>(response->body);
  if (!page.ok()) return fail(std::move(page).error());
  return std::optional<CompanyChanges>(std::move(page).value());
}

ApiResult<NodeRef> ApiClient::create_folder(std::string_view name, std::optional<int64_t> parent_id) const {
  return answer_as<NodeRef>(
      request("POST", "/folders", json{{"name", name}, {"parent_id", optional_id(parent_id)}, {"exist_ok", true}}));
}

ApiResult<FolderOut> ApiClient::list_folder(int64_t folder_id) const {
  return answer_as<FolderOut>(request("GET", "/folders/" + decimal(folder_id)));
}

ApiResult<void> ApiClient::rename_node(int64_t node_id, std::string_view name) const {
  return drop_answer(request("PATCH", "/nodes/" + decimal(node_id), json{{"name", name}}));
}

ApiResult<void> ApiClient::move_node(int64_t node_id, std::string_view name,
                                     std::optional<int64_t> parent_id) const {
  // A move sends the name too, with move set to true and parent_id null when no parent is given.
  return drop_answer(request("PATCH", "/nodes/" + decimal(node_id),
                             json{{"name", name}, {"move", true}, {"parent_id", optional_id(parent_id)}}));
}

ApiResult<json> ApiClient::create_confirmation(const std::vector<int64_t>& node_ids) const {
  return answer_object(request("POST", "/confirmations", json{{"kind", "delete"}, {"node_ids", node_ids}}));
}

ApiResult<json> ApiClient::submit_factor(std::string_view confirmation_id, std::string_view factor,
                                         std::string_view code) const {
  // Confirmation ids are strings, so they are percent-encoded to keep any "/" or "?" inside the
  // path segment. Integer ids need only decimal.
  return answer_object(request("POST", "/confirmations/" + percent_encode(confirmation_id) + "/factors",
                               json{{"factor", factor}, {"code", code}}));
}

ApiResult<void> ApiClient::cancel_confirmation(std::string_view confirmation_id) const {
  return drop_answer(request("POST", "/confirmations/" + percent_encode(confirmation_id) + "/cancel"));
}

ApiResult<std::optional<VaultKeys>> ApiClient::get_vault() const {
  // This is decoded in two steps. A JSON null means the Safe is off and yields nullopt, and
  // anything else must decode as VaultKeys.
  auto object = answer_json(request("GET", "/vault"));
  if (!object.ok()) return fail(std::move(object).error());
  if (object->is_null()) return std::optional<VaultKeys>();
  auto keys = decode<VaultKeys>(*object);
  if (!keys.ok()) return fail(std::move(keys).error());
  return std::optional<VaultKeys>(std::move(keys).value());
}

}  // namespace korvel::api
