// The drive server's API: the address check, one error type for every call,
// the server's records with strict decoders, every endpoint the program uses,
// and the upload and download of file content.
//
// Requests are blocking calls made on the caller's thread. An ApiClient is a
// cheap value (base address, device token and a shared HTTP client); copies
// share the HTTP client, whose connections, DNS answers and TLS sessions are
// reused by all of them. Any number of threads may send through one client or
// its copies at the same time: each request borrows its own transfer handle,
// and nothing is locked for the length of a request.
//
// Errors are values: nothing here throws. The device token is sent only in
// the "Authorization" header and never appears in an error text or a log.
//
// TLS: server certificates are always verified against the system's trust
// store. The environment variable KORVEL_CA_FILE, when set, names a PEM file
// used as the trust store instead (tests point it at their own authority);
// it never turns verification off.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace korvel::api {

enum class ApiErrorKind { Unauthorized, CodeRequired, Conflict, Forbidden, Failed, Unreachable };

// The one error of every server call.
struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Failed;
  // Conflict, Forbidden, Failed: the server's "detail" or "Сервер вернул
  // ошибку". Unreachable: the transport's, decoder's or system's own cause.
  // Unauthorized, CodeRequired: empty.
  std::string message;
  // True only when the caller itself ended a transfer (UploadRequest's
  // should_stop, a download sink returning false). Kind is then Failed and
  // the message "Передача остановлена"; the caller maps it to its own outcome
  // (the engine to Paused) and never shows it.
  bool stopped = false;
  // True when the server refused an upload's completion because what arrived
  // does not hash to the announced digest (status 422): the local file
  // changed while its parts were read. Kind is then Failed.
  bool content_changed = false;
  // True when a transfer could not use its own local file (an upload that
  // cannot open, seek or read it, a download that cannot create or write
  // it); kind is Unreachable and the message the system's, but the fault is
  // the file's, not the connection's.
  bool local_file = false;
  // The HTTP status of a server's refusal; 0 when the server did not answer
  // one (transport, decoding and local failures, stopped transfers).
  long status = 0;
  // True when the TLS layer could not confirm the server's certificate (an
  // unknown authority, another host's name, an expired or revoked one); kind
  // is Unreachable and the message the transport's own cause.
  bool certificate = false;

  // "Требуется вход", "Введите код из приложения", the message,
  // "Сертификат сервера не подтверждён: " + the cause, or
  // "Нет связи с сервером: " + the cause.
  std::string display_text() const;
  // What a command returns to the window: "need_totp" for CodeRequired, else
  // the display text.
  std::string command_text() const;
};

template <typename T>
using ApiResult = Result<T, ApiError>;

// The sign-in address rule: trims white space, removes every trailing "/",
// and accepts "https://…" or a server on this computer, "http://127.0.0.1"
// optionally followed by ":port" or a path. Anything else, including hosts
// that merely begin with 127.0.0.1, is refused with
// "Адрес диска должен начинаться с https://". Returns the normalised address.
Result<std::string> check_server_address(std::string_view typed);

// Percent-encodes everything but RFC 3986 unreserved characters, so a value
// stays inside its path segment or query parameter.
std::string percent_encode(std::string_view value);

// ---- Records. Decoders are strict: required members present with their
// exact JSON types, integers whole and within signed 64 bits (unsigned fields:
// non-negative and within their range), optional members missing or null,
// unknown members ignored.

struct SyncNode {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
  std::string kind;  // "file" or "folder"
  std::string name;
  std::optional<int64_t> version_id;
  std::optional<std::string> sha256;
  int64_t size = 0;
  bool deleted = false;
};

struct SyncChanges {
  std::vector<SyncNode> items;
  int64_t cursor = 0;
  bool more = false;
};

struct CompanyChanges {
  std::vector<SyncNode> items;
  int64_t cursor = 0;
  bool more = false;
  std::string company;
  std::string scope;
  bool editable = false;
  std::vector<int64_t> readonly;  // missing or null reads as empty
};

struct NodeRef {
  int64_t id = 0;
};

struct FolderItem {
  int64_t id = 0;
  std::string kind;
  std::string name;
  int64_t size = 0;
  std::string updated_at;
};

struct FolderOut {
  std::vector<FolderItem> path;
  std::vector<FolderItem> items;
};

struct Account {
  std::string email;
  std::string name;
  bool totp_enabled = false;
};

struct LoginResult {
  std::string token;
  Account user;
};

struct VaultKeys {
  std::string salt;
  uint32_t iterations = 0;
  std::string iv;
  std::string wrapped;
  std::string recovery_iv;
  std::string recovery_wrapped;
  int64_t root_id = 0;
};

// One element of GET /devices. Only two members are read, leniently: `id` is
// absent unless it is a non-negative integer, `current` is false unless it is
// the boolean true.
struct Device {
  std::optional<int64_t> id;
  bool current = false;
};

struct UploadOut {
  std::string id;
  uint64_t parts = 0;
  uint64_t part_bytes = 0;
};

struct UploadDone {
  int64_t version_id = 0;
  NodeRef node;
};

// Reads `value` as record T; on failure Unreachable with the reason.
template <typename T>
ApiResult<T> decode(const nlohmann::json& value);
template <> ApiResult<SyncNode> decode<SyncNode>(const nlohmann::json&);
template <> ApiResult<SyncChanges> decode<SyncChanges>(const nlohmann::json&);
template <> ApiResult<CompanyChanges> decode<CompanyChanges>(const nlohmann::json&);
template <> ApiResult<NodeRef> decode<NodeRef>(const nlohmann::json&);
template <> ApiResult<FolderItem> decode<FolderItem>(const nlohmann::json&);
template <> ApiResult<FolderOut> decode<FolderOut>(const nlohmann::json&);
template <> ApiResult<Account> decode<Account>(const nlohmann::json&);
template <> ApiResult<LoginResult> decode<LoginResult>(const nlohmann::json&);
template <> ApiResult<VaultKeys> decode<VaultKeys>(const nlohmann::json&);
template <> ApiResult<std::vector<Device>> decode<std::vector<Device>>(const nlohmann::json&);
template <> ApiResult<UploadOut> decode<UploadOut>(const nlohmann::json&);
template <> ApiResult<UploadDone> decode<UploadDone>(const nlohmann::json&);

// The id of the first device whose `current` is true, when that device's id
// is readable; nothing otherwise (sign-out then deletes nothing).
std::optional<int64_t> current_device_id(const std::vector<Device>& devices);

// ---- Requests.

struct LoginRequest {
  std::string email;
  std::string password;
  std::optional<std::string> totp;  // null when absent
  std::string name;                 // device name
  std::string platform;
};

struct Response {
  long status = 0;
  std::string body;
};

// What `upload` sends. With form Full the creation body carries name, size,
// parent_id, sha256, base_version_id and if_absent; with form Bare (the
// Safe's) only name, size and parent_id.
enum class UploadForm { Full, Bare };

struct UploadRequest {
  std::optional<int64_t> parent_id;
  std::string name;
  std::filesystem::path local_file;
  // When set, these bytes are sent and `local_file` is not read: a small
  // file already held in memory. They must outlive the call.
  std::optional<std::string_view> content;
  std::string sha256;  // unused with UploadForm::Bare
  std::optional<int64_t> base_version;
  bool if_absent = false;
  UploadForm form = UploadForm::Full;
  // Called after each part with (bytes sent so far, file size).
  std::function<void(uint64_t sent, uint64_t total)> progress;
  // Asked before the session is created and before each part; true ends the
  // upload with a stopped ApiError (see ApiError::stopped). An open session
  // is abandoned with DELETE.
  std::function<bool()> should_stop;
};

struct UploadResult {
  int64_t node_id = 0;
  int64_t version_id = 0;
};

class HttpClient;

// How long a request may take. JSON requests end after `whole_request`;
// file transfers (parts and downloads) may take as long as they need while
// bytes flow, and end only when none have moved for `stall` — a large file
// on a slow line would otherwise fail every time at the same point.
struct TimeLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds whole_request{600'000};
  std::chrono::seconds stall{60};
};

// Which of the TimeLimits a request runs under.
enum class Limit { WholeRequest, Stall };

// ---- Network settings. They hold for every request of the process (sync,
// backup, the Safe, sign-in, updates) and apply at once, to transfers
// already under way too.

// Caps the bytes sent and the bytes received per second over all requests
// together; 0 lifts a cap.
void set_rate_limits(uint64_t upload_bytes_per_second, uint64_t download_bytes_per_second);

// The proxy one request goes through.
struct ProxyChoice {
  std::string address;  // "http://host:port" and the like; empty: connect directly
  std::string login;    // empty: the proxy asks for none
  std::string password;
};

// Answers the proxy for a request's whole address. Asked before every
// request on the requesting thread, so it must be quick and thread-safe.
using ProxySource = std::function<ProxyChoice(const std::string& url)>;

// Installs the source every request asks; an empty one connects directly.
// Proxy variables of the environment count only through the source.
// A proxy that refuses the login fails the request as Unreachable with
// status 407 and the text "прокси-сервер не принял имя или пароль".
void set_proxy_source(ProxySource source);

// POST /api/v1/devices/login on a fresh HTTP client, without a token. `base`
// is an address already accepted by check_server_address.
ApiResult<LoginResult> login(std::string_view base, const LoginRequest& request);

// GET of a whole address on a fresh HTTP client, without a token, for files
// outside the drive's API (the update manifest and release). `accept` is
// sent as the "Accept" header. Every status is an answer; only a transport
// failure is an error (Unreachable). A body longer than `limit` bytes ends
// the request with Failed "Ответ сервера слишком велик". A file runs under
// the Stall limit, like the drive's own downloads.
ApiResult<Response> fetch(std::string_view url, std::string_view accept, uint64_t limit,
                          Limit time = Limit::WholeRequest, TimeLimits limits = {});

class ApiClient {
 public:
  // A client for `base` (trailing "/" removed) and `token`. Fails only when
  // the HTTP library cannot be set up: "HTTP-клиент: " + its cause.
  static Result<ApiClient> create(std::string base, std::string token, TimeLimits limits = {});

  const std::string& base() const { return base_; }

  // Sends `method` to base + "/api/v1" + `path_and_query` (already encoded)
  // with the token and, when given, `body` as JSON. 2xx → the response; any
  // other status or a transport failure → its ApiError.
  ApiResult<Response> request(std::string_view method, std::string_view path_and_query,
                              const std::optional<nlohmann::json>& body = std::nullopt) const;

  ApiResult<std::vector<Device>> list_devices() const;
  ApiResult<void> delete_device(int64_t device_id) const;
  ApiResult<SyncChanges> sync_changes(int64_t since) const;
  // nullopt when the server answers 404: the user belongs to no company.
  ApiResult<std::optional<CompanyChanges>> company_changes(int64_t since) const;
  // Creates the folder or finds the existing one of that name (exist_ok).
  ApiResult<NodeRef> create_folder(std::string_view name, std::optional<int64_t> parent_id) const;
  ApiResult<FolderOut> list_folder(int64_t folder_id) const;
  ApiResult<void> rename_node(int64_t node_id, std::string_view name) const;
  ApiResult<void> move_node(int64_t node_id, std::string_view name, std::optional<int64_t> parent_id) const;
  // Confirmation objects are returned exactly as the server sent them.
  ApiResult<nlohmann::json> create_confirmation(const std::vector<int64_t>& node_ids) const;
  ApiResult<nlohmann::json> submit_factor(std::string_view confirmation_id, std::string_view factor,
                                          std::string_view code) const;
  ApiResult<void> cancel_confirmation(std::string_view confirmation_id) const;
  // nullopt when the Safe is not switched on (the server answers null).
  ApiResult<std::optional<VaultKeys>> get_vault() const;

  // Creates a session, sends the file's parts two at a time (each sender,
  // the calling thread and one helper, reads into its own reused buffer of
  // one part), and completes it; a failed completion is followed by one
  // DELETE of the session. `progress` and `should_stop` are called on the
  // calling thread only. Local read failures are Unreachable with the system's message.
  // A server answer whose parts/part_bytes cannot describe the file's size is
  // refused (Failed) before anything is allocated.
  ApiResult<UploadResult> upload(const UploadRequest& request) const;

  // The session steps, for callers that produce parts themselves (the Safe
  // encrypts while it uploads). create_upload sends the Bare body.
  ApiResult<UploadOut> create_upload(std::string_view name, uint64_t size, std::optional<int64_t> parent_id) const;
  ApiResult<void> put_part(std::string_view upload_id, uint64_t n, std::string_view bytes) const;
  ApiResult<UploadDone> complete_upload(std::string_view upload_id) const;
  ApiResult<void> cancel_upload(std::string_view upload_id) const;

  // Streams the node's content (or the given version's) into `destination`,
  // created or truncated only once the server answered 2xx; on a failed
  // status an existing destination is untouched, a failure while copying
  // leaves the partial file. `should_stop`, when set, is asked before each
  // chunk; true ends the download with a stopped ApiError.
  ApiResult<void> download(int64_t node_id, std::optional<int64_t> version, const std::filesystem::path& destination,
                           const std::function<bool()>& should_stop = {}) const;
  // Streams the content into `sink` in chunks of at most 256 KiB, only after a
  // 2xx status. A sink returning false ends the download as stopped.
  ApiResult<void> download_to(int64_t node_id, std::optional<int64_t> version,
                              const std::function<bool(std::string_view chunk)>& sink) const;

 private:
  ApiClient(std::string base, std::string token, std::shared_ptr<HttpClient> http);

  std::string base_;
  std::string token_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace korvel::api
