#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/api.h"
#include "api/http_client.h"
#include "api/scripted_server.h"
#include "common/product.h"

namespace korvel::api {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;
using testing::Seen;

ApiClient client_for(const ScriptedServer& server, const std::string& suffix = "") {
  auto client = ApiClient::create(server.base() + suffix, "secret-token");
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

TEST(ApiClientRequest, StatusesBecomeErrorsWithTheirTexts) {
  struct Case {
    Reply reply;
    ApiErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {{409, R"({"detail":"Файл уже изменён"})"}, ApiErrorKind::Conflict, "Файл уже изменён"},
      {{403, R"({"detail":"Нет прав"})"}, ApiErrorKind::Forbidden, "Нет прав"},
      {{500, "<html><body>Internal error</body></html>", "text/html"}, ApiErrorKind::Failed, "Сервер вернул ошибку"},
      {{422, R"({"detail":[{"loc":["body"],"msg":"bad"}]})"}, ApiErrorKind::Failed, "Сервер вернул ошибку"},
      {{404, ""}, ApiErrorKind::Failed, "Сервер вернул ошибку"},
      {{400, R"({"message":"x"})"}, ApiErrorKind::Failed, "Сервер вернул ошибку"},
      {{401, R"({"detail":"Токен отозван"})"}, ApiErrorKind::Unauthorized, "Требуется вход"},
      {{428, R"({"detail":"Нужен код"})"}, ApiErrorKind::CodeRequired, "Введите код из приложения"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const Seen&) { return c.reply; });
    auto answer = client_for(server).request("GET", "/anything");
    ASSERT_FALSE(answer.ok()) << c.reply.status;
    EXPECT_EQ(answer.error().kind, c.kind) << c.reply.status;
    EXPECT_EQ(answer.error().display_text(), c.display) << c.reply.status;
  }
}

TEST(ApiClientRequest, SuccessThatIsNotTheRecordIsUnreachable) {
  for (const char* body : {R"({"items":[]})", "<html></html>", ""}) {
    ScriptedServer server([&](const Seen&) { return Reply{200, body}; });
    auto page = client_for(server).sync_changes(0);
    ASSERT_FALSE(page.ok()) << body;
    EXPECT_EQ(page.error().kind, ApiErrorKind::Unreachable);
    EXPECT_TRUE(page.error().display_text().starts_with("Нет связи с сервером: ")) << page.error().display_text();
    EXPECT_GT(page.error().message.size(), 0u);
  }
}

TEST(ApiClientRequest, UrlHeadersAndBody) {
  ScriptedServer server([](const Seen&) { return Reply{200, R"({"id":31})"}; });
  auto folder = client_for(server, "//").create_folder("Отчёты", std::nullopt);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  EXPECT_EQ(folder->id, 31);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/folders");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(seen[0].header("User-Agent"), product::kUserAgent);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"name":"Отчёты","parent_id":null,"exist_ok":true})"));
}

TEST(ApiClientRequest, EndpointsSendTheirPathsAndBodies) {
  const json confirmation = {{"id", "c1"}, {"state", "pending"}, {"required", {"password"}}, {"done", json::array()},
                             {"novel", {{"kept", true}}}};
  ScriptedServer server([&](const Seen& seen) {
    if (seen.target.starts_with("/api/v1/confirmations") && !seen.target.ends_with("/cancel"))
      return Reply{200, confirmation.dump()};
    if (seen.target == "/api/v1/vault") return Reply{200, "null"};
    if (seen.target.starts_with("/api/v1/sync/company/changes")) return Reply{404, "not json"};
    if (seen.target.starts_with("/api/v1/sync/changes"))
      return Reply{200, R"({"items":[],"cursor":-4,"more":false})"};
    if (seen.target == "/api/v1/devices") return Reply{200, R"([{"id":3,"current":true}])"};
    return Reply{200, ""};
  });
  ApiClient client = client_for(server);

  auto created = client.create_confirmation({5, 6});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, confirmation);
  auto submitted = client.submit_factor("../devices/1?x", "password", " 12 34 ");
  ASSERT_TRUE(submitted.ok());
  EXPECT_EQ((*submitted)["novel"]["kept"], true);
  EXPECT_TRUE(client.cancel_confirmation("c/1").ok());
  EXPECT_TRUE(client.rename_node(8, "новое имя").ok());
  EXPECT_TRUE(client.move_node(8, "b", 2).ok());
  EXPECT_TRUE(client.move_node(9, "c", std::nullopt).ok());
  EXPECT_TRUE(client.delete_device(3).ok());
  auto vault = client.get_vault();
  ASSERT_TRUE(vault.ok());
  EXPECT_FALSE(vault->has_value());
  auto company = client.company_changes(12);
  ASSERT_TRUE(company.ok());
  EXPECT_FALSE(company->has_value());
  auto page = client.sync_changes(-5);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->cursor, -4);
  auto devices = client.list_devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(current_device_id(*devices), 3);

  struct Expected {
    const char* method;
    const char* target;
    json body;  // null: no body
  };
  const Expected expected[] = {
      {"POST", "/api/v1/confirmations", {{"kind", "delete"}, {"node_ids", {5, 6}}}},
      {"POST", "/api/v1/confirmations/%2E%2E%2Fdevices%2F1%3Fx/factors", {{"factor", "password"}, {"code", " 12 34 "}}},
      {"POST", "/api/v1/confirmations/c%2F1/cancel", nullptr},
      {"PATCH", "/api/v1/nodes/8", {{"name", "новое имя"}}},
      {"PATCH", "/api/v1/nodes/8", {{"name", "b"}, {"move", true}, {"parent_id", 2}}},
      {"PATCH", "/api/v1/nodes/9", {{"name", "c"}, {"move", true}, {"parent_id", nullptr}}},
      {"DELETE", "/api/v1/devices/3", nullptr},
      {"GET", "/api/v1/vault", nullptr},
      {"GET", "/api/v1/sync/company/changes?since=12", nullptr},
      {"GET", "/api/v1/sync/changes?since=-5", nullptr},
      {"GET", "/api/v1/devices", nullptr},
  };
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, expected[i].method) << i;
    EXPECT_EQ(seen[i].target, expected[i].target) << i;
    if (expected[i].body.is_null()) {
      EXPECT_EQ(seen[i].body, "") << i;
    } else {
      EXPECT_EQ(json::parse(seen[i].body), expected[i].body) << i;
    }
  }
}

TEST(ApiClientRequest, ANameThatIsNotUtf8FailsWithoutSending) {
  ScriptedServer server([](const Seen&) { return Reply{200, R"({"id":1})"}; });
  auto folder = client_for(server).create_folder("bad\xFF\xFEname", std::nullopt);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, ApiErrorKind::Failed);
  EXPECT_EQ(folder.error().message, "Текст не в кодировке UTF-8");
  EXPECT_TRUE(server.seen().empty());
}

TEST(ApiClientRequest, ConfirmationAnswerMustBeAnObject) {
  ScriptedServer server([](const Seen&) { return Reply{200, "[1]"}; });
  auto answer = client_for(server).create_confirmation({1});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ApiErrorKind::Unreachable);
}

TEST(Login, SendsNoTokenAndMapsCodeRequired) {
  ScriptedServer server([](const Seen& seen) {
    if (json::parse(seen.body)["totp"].is_null()) return Reply{428, R"({"detail":"totp"})"};
    return Reply{200, R"({"token":"new-token","user":{"email":"a@b.ru","name":"Аня","totp_enabled":true}})"};
  });
  LoginRequest request{"a@b.ru", "пароль", std::nullopt, "host", "linux"};
  auto first = login(server.base(), request);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().command_text(), "need_totp");

  request.totp = "123456";
  auto second = login(server.base(), request);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->token, "new-token");
  EXPECT_EQ(second->user.email, "a@b.ru");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/devices/login");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(json::parse(seen[0].body),
            json::parse(R"({"email":"a@b.ru","password":"пароль","totp":null,"name":"host","platform":"linux"})"));
  EXPECT_EQ(json::parse(seen[1].body)["totp"], "123456");
}

TEST(ApiClientRequest, RefusedConnectionIsUnreachableWithoutTheToken) {
  int port = 0;
  {
    ScriptedServer closed([](const Seen&) { return Reply{}; });
    port = closed.port();
  }
  auto client = ApiClient::create("http://127.0.0.1:" + std::to_string(port), "secret-token");
  ASSERT_TRUE(client.ok());
  auto answer = client->request("GET", "/devices");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ApiErrorKind::Unreachable);
  EXPECT_FALSE(answer.error().message.empty());
  EXPECT_EQ(answer.error().display_text().find("secret-token"), std::string::npos);
}

TEST(ApiClientConcurrency, ThreadsShareOneClientAndItsConnections) {
  ScriptedServer server([](const Seen& seen) {
    return Reply{200, json{{"id", std::stoll(seen.target.substr(seen.target.rfind('/') + 1))}}.dump()};
  });
  const ApiClient client = client_for(server);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = client] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t id = t * 1000 + i;
        auto answer = copy.request("GET", "/folders/" + std::to_string(id));
        if (!answer.ok() || json::parse(answer->body)["id"] != id) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), size_t{kThreads * kEach});
  std::set<int> connections;
  for (const Seen& s : seen) connections.insert(s.remote_port);
  EXPECT_LT(connections.size(), seen.size()) << "connections are not reused";
}

TEST(ApiClientConcurrency, SequentialRequestsReuseOneConnection) {
  ScriptedServer server([](const Seen&) { return Reply{200, "{}"}; });
  const ApiClient client = client_for(server);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.request("GET", "/devices").ok());
  std::set<int> connections;
  for (const Seen& s : server.seen()) connections.insert(s.remote_port);
  EXPECT_EQ(connections.size(), 1u);
}

// A whole address fetched over a slow line: a small answer must arrive
// within the whole-request limit, a file may take as long as bytes keep
// coming, and a file whose bytes stop ends at the stall limit.
TEST(Fetch, ASmallAnswerHasATimeLimitAndAFileOnlyAStallLimit) {
  using namespace std::chrono_literals;
  const std::string body(800, 'x');
  struct Case {
    const char* what;
    Limit time;
    std::chrono::milliseconds pause;
    bool arrives;
  };
  const Case cases[] = {
      {"small answer over 1.6 s", Limit::WholeRequest, 400ms, false},
      {"file over 1.6 s", Limit::Stall, 400ms, true},
      {"file stalled for 2.5 s", Limit::Stall, 2500ms, false},
  };
  const TimeLimits limits{.connect = 5s, .whole_request = 1s, .stall = 1s};
  for (const Case& c : cases) {
    ScriptedServer server([&](const Seen&) {
      Reply reply{200, body, "application/octet-stream"};
      reply.pause_before_pieces = c.pause;
      return reply;
    });
    auto answer = fetch(server.base() + "/downloads/file", "application/octet-stream", 1 << 20, c.time, limits);
    if (c.arrives) {
      ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error().message;
      EXPECT_EQ(answer->body, body) << c.what;
    } else {
      ASSERT_FALSE(answer.ok()) << c.what;
      EXPECT_EQ(answer.error().kind, ApiErrorKind::Unreachable) << c.what;
    }
  }
}

// A failure's answer is read for its message only, so a server cannot make
// the client hold all it sends; a successful answer is the record and stays
// whole. The connection serves the next request either way.
TEST(HttpClientAnswer, KeepsOnlyTheStartOfAFailuresBody) {
  const std::string big(3 << 20, 'x');
  struct Case {
    int status;
    size_t kept;
  } cases[] = {{200, big.size()}, {500, 64 * 1024}, {404, 64 * 1024}};
  for (const Case& c : cases) {
    ScriptedServer server([&](const Seen& seen) { return seen.target == "/big" ? Reply{c.status, big} : Reply{200, "{}"}; });
    auto http = HttpClient::create();
    ASSERT_TRUE(http.ok());
    auto answer = (*http)->perform(HttpRequest{"GET", server.base() + "/big", {}, std::nullopt});
    ASSERT_TRUE(answer.ok()) << c.status;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body.size(), c.kept) << c.status;
    EXPECT_EQ(answer->body, big.substr(0, c.kept)) << c.status;
    auto next = (*http)->perform(HttpRequest{"GET", server.base() + "/next", {}, std::nullopt});
    ASSERT_TRUE(next.ok()) << c.status;
    EXPECT_EQ(next->body, "{}");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the connection was not kept after status " << c.status;
  }
}

}  // namespace
}  // namespace korvel::api
