#include <gtest/gtest.h>

#include "api/api.h"
#include "api/http_client.h"

namespace korvel::api {
namespace {

constexpr char kRefused[] = "Адрес диска должен начинаться с https://";

TEST(CheckServerAddress, AcceptsHttpsAndThisComputerOnly) {
  struct Case {
    const char* typed;
    const char* accepted;  // nullptr: refused
  };
  const Case cases[] = {
      {"  https://drive.example.org//  ", "https://drive.example.org"},
      {"\thttps://drive.example.org/base/\n", "https://drive.example.org/base"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/prefix", "http://127.0.0.1:8080/prefix"},
      {"http://127.0.0.1.example.org", nullptr},
      {"http://127.0.0.1.example.org:8080", nullptr},
      {"http://127.0.0.1@example.org", nullptr},
      {"http://127.0.0.1:8080@example.org", nullptr},
      {"http://127.0.0.1:", nullptr},
      {"http://127.0.0.10", nullptr},
      {"http://127.0.0.2", nullptr},
      {"http://localhost:8080", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"drive.example.org", nullptr},
      {"http://drive.example.org", nullptr},
      {"https://", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    auto result = check_server_address(c.typed);
    if (c.accepted != nullptr) {
      ASSERT_TRUE(result.ok()) << c.typed;
      EXPECT_EQ(*result, c.accepted) << c.typed;
    } else {
      ASSERT_FALSE(result.ok()) << c.typed;
      EXPECT_EQ(result.error().text, kRefused) << c.typed;
    }
  }
}

ApiError certificate_error(std::string cause) {
  ApiError error{ApiErrorKind::Unreachable, std::move(cause)};
  error.certificate = true;
  return error;
}

TEST(ApiError, DisplayAndCommandTexts) {
  struct Case {
    ApiError error;
    const char* display;
    const char* command;
  };
  const Case cases[] = {
      {{ApiErrorKind::Unauthorized, ""}, "Требуется вход", "Требуется вход"},
      {{ApiErrorKind::CodeRequired, ""}, "Введите код из приложения", "need_totp"},
      {{ApiErrorKind::Conflict, "Файл изменён"}, "Файл изменён", "Файл изменён"},
      {{ApiErrorKind::Forbidden, "Нет доступа"}, "Нет доступа", "Нет доступа"},
      {{ApiErrorKind::Failed, "Сервер вернул ошибку"}, "Сервер вернул ошибку", "Сервер вернул ошибку"},
      {{ApiErrorKind::Unreachable, "Connection refused"}, "Нет связи с сервером: Connection refused",
       "Нет связи с сервером: Connection refused"},
      {certificate_error("SSL certificate problem: unable to get local issuer certificate"),
       "Сертификат сервера не подтверждён: SSL certificate problem: unable to get local issuer certificate",
       "Сертификат сервера не подтверждён: SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display_text(), c.display);
    EXPECT_EQ(c.error.command_text(), c.command);
  }
}

TEST(ApiError, StatusesBecomeKindsAndKeepTheirNumber) {
  struct Case {
    long status;
    ApiErrorKind kind;
    bool content_changed;
  };
  const Case cases[] = {
      {401, ApiErrorKind::Unauthorized, false}, {428, ApiErrorKind::CodeRequired, false},
      {409, ApiErrorKind::Conflict, false},     {403, ApiErrorKind::Forbidden, false},
      {422, ApiErrorKind::Failed, true},        {404, ApiErrorKind::Failed, false},
      {500, ApiErrorKind::Failed, false},
  };
  for (const Case& c : cases) {
    const ApiError error = error_from_status(c.status, R"({"detail":"Текст"})");
    EXPECT_EQ(error.kind, c.kind) << c.status;
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.content_changed, c.content_changed) << c.status;
    EXPECT_FALSE(error.local_file);
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("abcXYZ019-_~"), "abcXYZ019-_~");
  EXPECT_EQ(percent_encode("../devices/1?x"), "%2E%2E%2Fdevices%2F1%3Fx");
  EXPECT_EQ(percent_encode("a b&c=d#e%"), "a%20b%26c%3Dd%23e%25");
  EXPECT_EQ(percent_encode("ё"), "%D1%91");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace korvel::api
