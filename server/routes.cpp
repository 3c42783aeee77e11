// The one file that speaks HTTP (cpp-httplib); everything it calls is in
// Service. Each handler becomes an `Answer`, which `send` writes out — or, for
// a request hit by a "drop" fault, writes only half of before closing the
// connection.
#include "routes.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "web_pages.h"

namespace korvel::server {
namespace {

using httplib::Request;
using httplib::Response;

constexpr size_t kStreamChunk = 256 * 1024;
// A kept-alive connection holds one worker while it waits for its next
// request, so there are enough workers for every client's connections (a
// syncing client keeps several open) with room to spare.
constexpr size_t kWorkers = 64;
// Requests one connection may carry before the server closes it: a client
// syncing many small files sends three per file and should not reconnect.
constexpr size_t kRequestsPerConnection = 100000;

struct Answer {
  int status = 200;
  std::string json;
  std::optional<FileBody> file;
  std::string file_type = "application/octet-stream";
};

Answer problem_answer(const Problem& problem) { return {problem.status, Json{{"detail", problem.detail}}.dump(), {}}; }

Answer json_answer(const Outcome<Json>& outcome) {
  if (!outcome) return problem_answer(outcome.error());
  return {200, outcome->dump(), {}};
}

// How an injected fault bends the way an answer goes out.
struct Delivery {
  bool cut = false;                    // only the first half, then the connection closes
  std::chrono::milliseconds pause{0};  // before the answer, and before each piece of a file
};

// What a large file has sent leaves the page cache in steps this large:
// streaming gigabytes through the cache would grow it by their whole size,
// and fresh memory costs more than the copy where it is slow to come by (a
// virtual machine that hands freed memory back to its host).
constexpr size_t kDropBehind = 8 << 20;

// A slow line: file content goes out in pieces this small.
constexpr size_t kSlowPiece = 16 * 1024;

// Writes `answer`; with `cut`, only its first half goes out and the
// connection is then closed, as a network failure mid-answer would.
void send(Response& res, Answer answer, Delivery delivery) {
  const bool cut = delivery.cut;
  // An empty file is an empty answer, like a JSON one: the HTTP library's
  // content providers are for at least one byte.
  const bool streamed = answer.file && answer.file->size > 0;
  if (delivery.pause.count() > 0 && !streamed) std::this_thread::sleep_for(delivery.pause);
  res.status = answer.status;
  if (answer.file && !streamed) {
    res.set_content(std::string(), answer.file_type);
    return;
  }
  if (streamed) {
    // The content comes from memory or from its file, through one read
    // buffer per answer reused for every piece.
    struct Source {
      int fd = -1;
      std::string bytes;
      std::vector<char> buffer;
      size_t dropped = 0;  // the pages before this offset left the cache
      ~Source() {
        if (fd >= 0) ::close(fd);
      }
      // Up to `want` bytes from `offset`; none when they cannot be read.
      std::string_view read(size_t offset, size_t want) {
        if (fd < 0) return std::string_view(bytes).substr(std::min(offset, bytes.size()), want);
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (offset >= dropped + kDropBehind) {
          ::posix_fadvise(fd, static_cast<off_t>(dropped), static_cast<off_t>(offset - dropped), POSIX_FADV_DONTNEED);
          dropped = offset;
        }
        return got > 0 ? std::string_view(buffer.data(), static_cast<size_t>(got)) : std::string_view();
      }
    };
    auto source = std::make_shared<Source>();
    auto size = static_cast<size_t>(answer.file->size);
    size_t limit = cut ? size / 2 : size;
    const auto pause = delivery.pause;
    const size_t piece = pause.count() > 0 ? kSlowPiece : kStreamChunk;
    if (answer.file->bytes) {
      source->bytes = std::move(*answer.file->bytes);
    } else {
      source->fd = ::open(answer.file->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (source->fd < 0) {
        std::cerr << "error: cannot open " << answer.file->path << "\n";
        send(res, problem_answer({500, "Файл недоступен на сервере"}), delivery);
        return;
      }
      // No bigger than the file: the pages of a fresh buffer each cost a fault.
      source->buffer.resize(std::clamp<size_t>(limit, 1, piece));
    }
    res.set_content_provider(size, answer.file_type,
                             [source, limit, pause, piece](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= limit) return false;
                               if (pause.count() > 0) std::this_thread::sleep_for(pause);
                               const std::string_view got = source->read(offset, std::min({length, piece, limit - offset}));
                               return !got.empty() && sink.write(got.data(), got.size());
                             });
    return;
  }
  if (!cut) {
    res.set_content(answer.json, "application/json");
    return;
  }
  auto body = std::make_shared<std::string>(answer.json.empty() ? "{}" : answer.json);
  size_t half = body->size() / 2;
  res.set_content_provider(body->size(), "application/json",
                           [body, half](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset >= half) return false;
                             return sink.write(body->data() + offset, half - offset);
                           });
}

using Handler = std::function<Answer(const Request&)>;
using CallerHandler = std::function<Answer(const Caller&, const Request&)>;

// Answers the request as `fault` says, or with `answer`; an exception (a
// database failure) becomes a 500 and is logged.
void answer_guarded(const Request& req, Response& res, const std::function<std::optional<Fault>()>& fault_of,
                    const std::function<Answer()>& answer) {
  try {
    auto fault = fault_of();
    if (fault && fault->action == Fault::Action::Fail) {
      send(res, problem_answer({fault->status, "Временный сбой сервера"}), {});
      return;
    }
    Delivery delivery;
    if (fault && fault->action == Fault::Action::Drop) delivery.cut = true;
    if (fault && fault->action == Fault::Action::Slow) delivery.pause = std::chrono::milliseconds(fault->status);
    send(res, answer(), delivery);
  } catch (const std::exception& error) {
    std::cerr << "error: " << req.method << " " << req.path << ": " << error.what() << std::endl;
    send(res, problem_answer({500, "Внутренняя ошибка сервера"}), {});
  }
}

// Injected faults first, then the handler.
httplib::Server::Handler guarded(Service& service, Handler handler) {
  return [&service, handler = std::move(handler)](const Request& req, Response& res) {
    answer_guarded(
        req, res, [&] { return service.take_fault(req.path); }, [&] { return handler(req); });
  };
}

// As `guarded`, for requests that need a device token (or a web session);
// the fault and the token are looked up together.
httplib::Server::Handler signed_in(Service& service, WebPages& web, CallerHandler handler) {
  return [&service, &web, handler = std::move(handler)](const Request& req, Response& res) {
    std::optional<Outcome<Caller>> caller;
    answer_guarded(
        req, res,
        [&] {
          auto look = service.first_look(req.path, req.get_header_value("Authorization"));
          caller = std::move(look.caller);
          // The drive's web pages come with their session cookie instead.
          if (!req.has_header("Authorization"))
            if (auto browser = web.caller(req)) caller = std::move(*browser);
          return look.fault;
        },
        [&] {
          if (!*caller) return problem_answer(caller->error());
          return handler(**caller, req);
        });
  };
}

std::string match(const Request& req, size_t index) { return req.matches[static_cast<int>(index)].str(); }

// A file published with --releases: a plain name in that folder (never a
// hidden file, a link or a folder), latest.json as JSON.
Answer release_file(const Options& options, const std::string& name) {
  const Answer missing = problem_answer({404, "Не найдено"});
  if (options.releases.empty() || name.empty() || name[0] == '.' || name.find('\0') != std::string::npos)
    return missing;
  std::filesystem::path path = options.releases / name;
  std::error_code error;
  auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return missing;
  auto size = std::filesystem::file_size(path, error);
  if (error) return missing;
  Answer answer{200, "", FileBody{path, static_cast<int64_t>(size), std::nullopt}};
  if (name == "latest.json") answer.file_type = "application/json";
  return answer;
}

void add_routes(httplib::Server& http, Service& s, WebPages& web) {
  const std::string api = "/api/v1";
  http.Post(api + "/devices/login",
            guarded(s, [&web](const Request& req) { return json_answer(web.device_login(req.body)); }));
  http.Get(api + "/devices",
           signed_in(s, web, [&s](const Caller& c, const Request&) { return json_answer(s.devices(c)); }));
  http.Delete(api + "/devices/([^/]+)", signed_in(s, web, [&s](const Caller& c, const Request& req) {
                return json_answer(s.delete_device(c, match(req, 1)));
              }));
  http.Get(api + "/sync/changes", signed_in(s, web, [&s](const Caller& c, const Request& req) {
             return json_answer(s.changes(c, req.get_param_value("since")));
           }));
  http.Get(api + "/sync/company/changes", signed_in(s, web, [&s](const Caller& c, const Request& req) {
             return json_answer(s.company_changes(c, req.get_param_value("since")));
           }));
  http.Post(api + "/folders", signed_in(s, web, [&s](const Caller& c, const Request& req) {
              return json_answer(s.create_folder(c, req.body));
            }));
  http.Get(api + "/folders/([^/]+)", signed_in(s, web, [&s](const Caller& c, const Request& req) {
             return json_answer(s.list_folder(c, match(req, 1)));
           }));
  http.Patch(api + "/nodes/([^/]+)", signed_in(s, web, [&s](const Caller& c, const Request& req) {
               return json_answer(s.patch_node(c, match(req, 1), req.body));
             }));
  http.Get(api + "/nodes/([^/]+)/download", signed_in(s, web, [&s](const Caller& c, const Request& req) {
             std::optional<std::string> version;
             if (req.has_param("version")) version = req.get_param_value("version");
             auto file = s.download(c, match(req, 1), version);
             if (!file) return problem_answer(file.error());
             return Answer{200, {}, *file};
           }));
  http.Post(api + "/confirmations", signed_in(s, web, [&s](const Caller& c, const Request& req) {
              return json_answer(s.create_confirmation(c, req.body));
            }));
  http.Post(api + "/confirmations/([^/]+)/factors", signed_in(s, web, [&s](const Caller& c, const Request& req) {
              return json_answer(s.submit_factor(c, match(req, 1), req.body));
            }));
  http.Post(api + "/confirmations/([^/]+)/cancel", signed_in(s, web, [&s](const Caller& c, const Request& req) {
              return json_answer(s.cancel_confirmation(c, match(req, 1)));
            }));
  http.Get(api + "/vault", signed_in(s, web, [&s](const Caller& c, const Request&) { return json_answer(s.vault(c)); }));
  http.Post(api + "/uploads", signed_in(s, web, [&s](const Caller& c, const Request& req) {
              return json_answer(s.create_upload(c, req.body));
            }));
  // A part's bytes go from the socket to the session's file as they arrive,
  // never whole in memory; a body the handler did not take is read and
  // dropped, so the connection stays in step for its next request.
  http.Put(api + "/uploads/([^/]+)/parts/([^/]+)",
           [&s, &web](const Request& req, Response& res, const httplib::ContentReader& reader) {
             bool taken = false;
             Service::PartBody body;
             if (req.has_header("Content-Length"))
               body.length = static_cast<int64_t>(req.get_header_value<uint64_t>("Content-Length"));
             body.source = [&](const UploadFiles::PieceSink& sink) {
               taken = true;
               return reader([&sink](const char* data, size_t size) { return sink(std::string_view(data, size)); });
             };
             signed_in(s, web, [&](const Caller& c, const Request&) {
               return json_answer(s.put_part(c, match(req, 1), match(req, 2), body));
             })(req, res);
             if (!taken) reader([](const char*, size_t) { return true; });
           });
  http.Post(api + "/uploads/([^/]+)/complete", signed_in(s, web, [&s](const Caller& c, const Request& req) {
              return json_answer(s.complete_upload(c, match(req, 1)));
            }));
  http.Get("/downloads/([^/]+)", guarded(s, [&s](const Request& req) {
             return release_file(s.options(), match(req, 1));
           }));
  http.Delete(api + "/uploads/([^/]+)", signed_in(s, web, [&s](const Caller& c, const Request& req) {
                return json_answer(s.delete_upload(c, match(req, 1)));
              }));

  // Answers the HTTP library makes on its own (unknown path, oversized or
  // unreadable request) get a Russian detail like every other refusal.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    std::string detail = res.status == 404   ? "Не найдено"
                         : res.status == 413 ? "Слишком большой запрос"
                         : res.status == 405 ? "Метод не поддерживается"
                                             : "Некорректный запрос";
    res.set_content(Json{{"detail", detail}}.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

// Discards abandoned upload sessions now and then, for as long as the server runs.
void start_cleaner(Service& service) {
  auto period = std::chrono::seconds(std::clamp<int64_t>(service.options().upload_ttl_seconds / 2, 1, 60));
  std::thread([&service, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      try {
        service.clean_uploads();
      } catch (const std::exception& error) {
        std::cerr << "error: upload clean-up: " << error.what() << std::endl;
      }
    }
  }).detach();
}

}  // namespace

int serve(Service& service, const Listen& listen) {
  bool tls = !listen.tls_cert.empty();
  std::unique_ptr<httplib::Server> http;
  if (tls)
    http = std::make_unique<httplib::SSLServer>(listen.tls_cert.c_str(), listen.tls_key.c_str());
  else
    http = std::make_unique<httplib::Server>();
  if (!http->is_valid()) {
    std::cerr << "cannot load the TLS certificate or key" << std::endl;
    return 1;
  }
  WebPages web(service, WebConfig{tls, listen.demo});
  add_routes(*http, service, web);
  web.add_routes(*http);
  // The library owns and deletes the queue it is handed.
  http->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http->set_keep_alive_max_count(kRequestsPerConnection);
  // Small answers would otherwise wait for the peer's delayed ACK (~40 ms).
  http->set_tcp_nodelay(true);
  http->set_payload_max_length(static_cast<size_t>(std::max<int64_t>(service.options().part_bytes, 1 << 20)) + 4096);
  int port = listen.port;
  if (port == 0)
    port = http->bind_to_any_port(listen.host);
  else if (!http->bind_to_port(listen.host, port))
    port = -1;
  if (port <= 0) {
    std::cerr << "cannot listen on " << listen.host << ":" << listen.port << std::endl;
    return 1;
  }
  std::cout << "listening on " << (tls ? "https" : "http") << "://" << listen.host << ":" << port << std::endl;
  start_cleaner(service);
  return http->listen_after_bind() ? 0 : 1;
}

}  // namespace korvel::server
