// For the api tests only: a loopback HTTP(S) server whose every answer comes
// from the test's script, and which records each request as received (raw
// target, headers, body) so tests can check exactly what the client sent.
#pragma once

#include <httplib.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::api::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query exactly as sent, still encoded
  int remote_port = 0;
  std::string body;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // When set, this length is announced, `body` is sent, and the connection
  // is dropped: an answer that breaks off midway.
  std::optional<size_t> announced_length;
  // When set, `body` goes out in four pieces with this pause before each:
  // an answer on a slow line.
  std::chrono::milliseconds pause_before_pieces{0};
};

// A folder under the system's temporary directory, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-api-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

class ScriptedServer {
 public:
  using Script = std::function<Reply(const Seen&)>;

  // Plain HTTP, or HTTPS with the given certificate and key files.
  explicit ScriptedServer(Script script, const std::string& cert = "", const std::string& key = "")
      : script_(std::move(script)) {
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.target, req.remote_port, req.body, {req.headers.begin(), req.headers.end()}};
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
      }
      Reply reply = script_(seen);
      res.status = reply.status;
      if (reply.pause_before_pieces.count() > 0) {
        auto body = std::make_shared<std::string>(reply.body);
        const size_t piece = std::max<size_t>(1, (body->size() + 3) / 4);
        res.set_content_provider(body->size(), reply.content_type.c_str(),
                                 [body, piece, pause = reply.pause_before_pieces](size_t offset, size_t,
                                                                                 httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(pause);
                                   return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                 });
        return;
      }
      if (!reply.announced_length) {
        res.set_content(reply.body, reply.content_type.c_str());
        return;
      }
      auto body = std::make_shared<std::string>(reply.body);
      res.set_content_provider(*reply.announced_length, reply.content_type.c_str(),
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;
                                 sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                 return true;
                               });
    };
    server_->set_keep_alive_max_count(1000);
    // Without it, answers written in two pieces wait on delayed ACKs.
    server_->set_tcp_nodelay(true);
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    // The socket listens once bound, so clients may connect at once.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only acts on a running server, so wait until it runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    server_->stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

}  // namespace korvel::api::testing
