// The HTTP transport on libcurl. One share per client holds the connection
// cache, DNS answers and TLS sessions; each request borrows a transfer handle
// from a small pool, so concurrent requests never wait for each other except
// for the share's short internal locks.
#include "api/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "api/network.h"
#include "common/product.h"

namespace korvel::api {

namespace {

// The receive buffer: a download holds at most this much of its body at a
// time.
constexpr long kReceiveBufferBytes = 256 * 1024;
// libcurl copies a request body through its send buffer, one system call per
// fill: a part of megabytes goes out in megabyte writes, while small bodies
// keep libcurl's usual 64 KiB. Set on every request, as handles are reused.
constexpr long kSmallBodySendBuffer = 64 * 1024;
constexpr long kLargeBodySendBuffer = 1024 * 1024;
// Of a failure's answer only this much is kept: it is read for its message,
// and a server must not make the client hold whatever it sends.
constexpr size_t kFailureBodyBytes = 64 * 1024;
// Handles kept for reuse; more may exist while many threads send at once.
constexpr size_t kIdleHandles = 8;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Where one transfer's answer goes while curl receives it.
struct Collector {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  std::string* body = nullptr;
  bool status_known = false;
  bool succeeded = false;
  bool sink_stopped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  const size_t bytes = size * count;
  // Waiting here leaves the rest in the socket, so the server slows down to
  // the shared download limit.
  download_bucket().take(bytes);
  try {
    if (!collector->status_known) {
      // Body bytes arrive only after the final status line, so the status
      // is known here and the sink sees only a successful answer's body.
      long status = 0;
      curl_easy_getinfo(collector->easy, CURLINFO_RESPONSE_CODE, &status);
      collector->succeeded = status >= 200 && status < 300;
      collector->status_known = true;
    }
    if (collector->succeeded && collector->sink != nullptr) {
      if (!(*collector->sink)(std::string_view(data, bytes))) {
        collector->sink_stopped = true;
        return 0;
      }
      return bytes;
    }
    std::string& body = *collector->body;
    const size_t keep =
        collector->succeeded ? bytes : std::min(bytes, kFailureBodyBytes - std::min(body.size(), kFailureBodyBytes));
    // The rest of a failure's answer is read and dropped, so the connection
    // stays usable for the next request.
    body.append(data, keep);
    return bytes;
  } catch (...) {
    // Nothing may unwind through libcurl; a failed append ends the transfer.
    return 0;
  }
}

// A request body handed to curl piece by piece, each piece only once it fits
// the shared upload limit.
struct BodyReader {
  std::string_view body;
  size_t at = 0;
};

size_t on_read(char* into, size_t size, size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  size_t bytes = std::min(size * count, reader->body.size() - reader->at);
  if (const uint64_t piece = upload_bucket().piece(); piece != 0) bytes = std::min<size_t>(bytes, piece);
  upload_bucket().take(bytes);
  std::copy_n(reader->body.data() + reader->at, bytes, into);
  reader->at += bytes;
  return bytes;
}

// curl rewinds a body when it must send it again (a proxy's login asked).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<BodyReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > reader->body.size()) return CURL_SEEKFUNC_FAIL;
  reader->at = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The proxy this transfer goes through. An empty address turns off curl's own
// reading of the proxy variables; an empty no-proxy list keeps the
// environment's from bypassing the proxy that was chosen.
void use_proxy(CURL* easy, const ProxyChoice& proxy) {
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.address.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (proxy.address.empty() || proxy.login.empty()) return;
  curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.login.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  // Sent with the first request: most proxies speak Basic only, and one that
  // refuses a probe without it may close the connection before curl can
  // answer with the login.
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
}

// A proxy that asked for a login and did not accept the one given (or was
// given none).
std::optional<ApiError> proxy_refusal(CURL* easy, const ProxyChoice& proxy, long status) {
  if (proxy.address.empty()) return std::nullopt;
  long connect_status = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  // Some proxies (tinyproxy among them) refuse a wrong login with 401 and a
  // Basic challenge instead of 407; the drive itself never asks for Basic.
  // The answer to a tunnel request (an https drive) is always the proxy's.
  long basic_asked = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTPAUTH_AVAIL, &basic_asked);
  const bool proxy_401 = status == 401 && !proxy.login.empty() && (basic_asked & CURLAUTH_BASIC) != 0;
  const bool tunnel_refused = connect_status == 407 || connect_status == 401;
  if (status != 407 && !tunnel_refused && !proxy_401) return std::nullopt;
  ApiError refused = unreachable(proxy.login.empty() ? "прокси-сервер требует имя и пароль"
                                                     : "прокси-сервер не принял имя или пароль");
  refused.status = 407;
  return refused;
}

// Whether curl ended the transfer because the server's certificate could
// not be confirmed. A handshake broken off for another reason (a reset, a
// server that does not speak TLS) is a lost connection, so a plain
// SSL-connect failure counts only when its own text names a certificate.
bool is_certificate_failure(CURLcode rc, std::string_view text) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: return true;
    case CURLE_SSL_CONNECT_ERROR: return text.find("certificate") != std::string_view::npos;
    default: return false;
  }
}

}  // namespace

struct HttpClient::Share {
  std::unique_ptr<CURLSH, ShareDeleter> handle;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

struct HttpClient::EasyPool {
  TimeLimits limits;
  std::optional<std::string> ca_file;
  std::mutex mu;
  std::vector<EasyHandle> idle;  // guarded by mu

  EasyHandle checkout() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        EasyHandle easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle easy) {
    curl_easy_reset(easy.get());
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kIdleHandles) idle.push_back(std::move(easy));
  }
};

HttpClient::HttpClient(std::unique_ptr<Share> share, std::unique_ptr<EasyPool> pool)
    : share_(std::move(share)), pool_(std::move(pool)) {}

HttpClient::~HttpClient() {
  // Handles first: a share cannot be cleaned while handles use it.
  pool_.reset();
  share_.reset();
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(TimeLimits limits) {
  if (CURLcode rc = global_init(); rc != CURLE_OK) return std::string(curl_easy_strerror(rc));

  auto share = std::make_unique<Share>();
  share->handle.reset(curl_share_init());
  if (!share->handle) return std::string("curl_share_init failed");
  CURLSH* sh = share->handle.get();
  for (CURLSHcode rc : {curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock),
                        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock),
                        curl_share_setopt(sh, CURLSHOPT_USERDATA, share.get()),
                        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT),
                        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
                        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)}) {
    if (rc != CURLSHE_OK) return std::string(curl_share_strerror(rc));
  }

  auto pool = std::make_unique<EasyPool>();
  pool->limits = limits;
  if (const char* ca_file = std::getenv("KORVEL_CA_FILE"); ca_file != nullptr && *ca_file != '\0')
    pool->ca_file = ca_file;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(share), std::move(pool)));
}

Result<HttpAnswer, ApiError> HttpClient::perform(const HttpRequest& request) {
  struct Borrowed {
    EasyPool& pool;
    EasyHandle easy;
    ~Borrowed() {
      if (easy) pool.give_back(std::move(easy));
    }
  } borrowed{*pool_, pool_->checkout()};
  CURL* easy = borrowed.easy.get();
  if (easy == nullptr) return unreachable("curl_easy_init failed");

  HeaderList headers;
  // "Expect:" keeps curl from waiting for "100 Continue" before large bodies.
  std::vector<std::string> lines = request.headers;
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) return unreachable("curl_slist_append failed");
    if (!headers) headers.reset(appended);
  }

  HttpAnswer answer;
  Collector collector{easy, request.sink, &answer.body};
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string method(request.method);

  curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle.get());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const TimeLimits& limits = pool_->limits;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (request.limit == Limit::Stall) {
    // Less than one byte a second over the whole stall time ends it.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  } else {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_request.count()));
  }
  curl_easy_setopt(easy, CURLOPT_USERAGENT, product::kUserAgent);
  // Under a download limit the chunks are small, so waits are short and even.
  const uint64_t download_piece = download_bucket().piece();
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                   download_piece == 0 ? kReceiveBufferBytes : std::max<long>(static_cast<long>(download_piece), 16 * 1024));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (pool_->ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, pool_->ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collector);

  const ProxyChoice proxy = proxy_for(request.url);
  use_proxy(easy, proxy);

  BodyReader reader{request.body.value_or(std::string_view())};
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.body || method == "POST") {
    const std::string_view body = reader.body;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const long send_buffer = body.size() > kSmallBodySendBuffer ? kLargeBodySendBuffer : kSmallBodySendBuffer;
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, send_buffer);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &reader);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  if (auto refused = proxy_refusal(easy, proxy, answer.status)) return *refused;
  if (rc != CURLE_OK) {
    if (collector.sink_stopped) {
      answer.sink_stopped = true;
      return answer;
    }
    ApiError failed = unreachable(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc));
    failed.certificate = is_certificate_failure(rc, failed.message);
    return failed;
  }
  return answer;
}

}  // namespace korvel::api
