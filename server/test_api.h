// A small JSON client for the server's tests, and a fixture that starts a
// server with one signed-in user.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "crypto.h"
#include "test_server.h"

namespace korvel::server {

using Json = nlohmann::json;

struct Reply {
  int status = 0;  // 0: no answer (connection failed or cut)
  Json body;       // the answer as JSON; discarded when it is not JSON
  std::string raw;

  std::string detail() const {
    return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                      : "";
  }
};

class Api {
 public:
  Api(std::string address, std::string token) : client_(std::move(address)), token_(std::move(token)) {
    client_.set_read_timeout(20, 0);
  }

  Reply get(const std::string& path) { return reply(client_.Get(url(path), headers())); }
  Reply post(const std::string& path, const Json& body) { return post_raw(path, body.dump()); }
  Reply post_raw(const std::string& path, const std::string& body) {
    return reply(client_.Post(url(path), headers(), body, "application/json"));
  }
  Reply patch(const std::string& path, const Json& body) {
    return reply(client_.Patch(url(path), headers(), body.dump(), "application/json"));
  }
  Reply put(const std::string& path, const std::string& bytes) {
    return reply(client_.Put(url(path), headers(), bytes, "application/octet-stream"));
  }
  Reply del(const std::string& path) { return reply(client_.Delete(url(path), headers())); }

  const std::string& token() const { return token_; }

 private:
  static std::string url(const std::string& path) { return "/api/v1" + path; }
  httplib::Headers headers() const {
    if (token_.empty()) return {};
    return {{"Authorization", "Bearer " + token_}};
  }
  static Reply reply(const httplib::Result& result) {
    if (!result) return {};
    return {result->status, Json::parse(result->body, nullptr, false), result->body};
  }

  httplib::Client client_;
  std::string token_;
};

// A running server (page size 3, parts of 4 bytes) with the user
// anna@example.com signed in as `api`.
class ServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "anna@example.com";
  static constexpr const char* kPassword = "верный пароль";

  virtual std::vector<std::string> server_args() const { return {"--page-size", "3", "--part-bytes", "4"}; }

  void SetUp() override {
    auto started = korvel::testing::TestServer::start(server_args());
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(started).value();
    auto token = server->add_user_and_sign_in(kEmail, kPassword);
    ASSERT_TRUE(token.ok()) << token.error();
    api = std::make_unique<Api>(server->address(), *token);
  }

  // Signs another account in and answers its client.
  std::unique_ptr<Api> second_user(const std::string& email) {
    auto token = server->add_user_and_sign_in(email, "другой пароль");
    EXPECT_TRUE(token.ok());
    return std::make_unique<Api>(server->address(), token.ok() ? *token : "");
  }

  Api anonymous() const { return Api(server->address(), ""); }

  int64_t folder(const std::string& name, std::optional<int64_t> parent = std::nullopt, Api* as = nullptr) {
    Reply r = (as ? *as : *api).post("/folders", {{"name", name}, {"parent_id", parent ? Json(*parent) : Json()},
                                                  {"exist_ok", true}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? r.body["id"].get<int64_t>() : -1;
  }

  // Creates an upload session with `fields` added to name/size/parent, sends
  // every part (in reverse order, which the server must accept) and
  // completes it; answers the completion, or the first refusal.
  Reply upload(const std::string& name, const std::string& content, std::optional<int64_t> parent, Json fields = Json::object(),
               Api* as = nullptr) {
    Api& client = as ? *as : *api;
    Json body = {{"name", name}, {"size", content.size()}, {"parent_id", parent ? Json(*parent) : Json()}};
    body.update(fields);
    Reply created = client.post("/uploads", body);
    if (created.status != 200) return created;
    std::string id = created.body["id"];
    int64_t parts = created.body["parts"], part_bytes = created.body["part_bytes"];
    for (int64_t n = parts - 1; n >= 0; --n) {
      Reply part = client.put("/uploads/" + id + "/parts/" + std::to_string(n),
                              content.substr(static_cast<size_t>(n * part_bytes), static_cast<size_t>(part_bytes)));
      if (part.status != 200) return part;
    }
    return client.post_raw("/uploads/" + id + "/complete", "");
  }

  // The whole personal feed from `since`, page by page; answers the items and the last cursor.
  std::pair<std::vector<Json>, int64_t> feed(int64_t since, const std::string& path = "/sync/changes") {
    std::vector<Json> items;
    for (int pages = 0; pages < 100; ++pages) {
      Reply page = api->get(path + "?since=" + std::to_string(since));
      EXPECT_EQ(page.status, 200) << page.raw;
      if (page.status != 200) break;
      for (const auto& item : page.body["items"]) items.push_back(item);
      since = page.body["cursor"];
      if (!page.body["more"].get<bool>()) break;
    }
    return {items, since};
  }

  std::unique_ptr<korvel::testing::TestServer> server;
  std::unique_ptr<Api> api;
};

inline bool is_russian_detail(const Reply& r) {
  // Russian text: at least one Cyrillic letter (UTF-8 lead byte 0xD0 or 0xD1).
  std::string d = r.detail();
  return d.find('\xd0') != std::string::npos || d.find('\xd1') != std::string::npos;
}

}  // namespace korvel::server
