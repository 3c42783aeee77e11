// The drive's web pages over HTTP: pages need a session, the session is a
// strict cookie, changing requests need the CSRF token, one user's cookie
// reads only that user's drive, wrong passwords make the account wait, and
// only a demo server shows the mailed code.
#include <sqlite3.h>

#include "test_api.h"

namespace korvel::server {
namespace {

// A browser: keeps the session cookie and sends the CSRF token when told to.
class Browser {
 public:
  // Reads time out after 20 seconds, so a server that never answers fails the test instead of
  // stalling it.
  explicit Browser(const std::string& address) : client_(address) { client_.set_read_timeout(20, 0); }

  // A GET carries the cookie but never the CSRF token, so reads are checked without it.
  httplib::Result get(const std::string& path) { return client_.Get(path, headers(false)); }
  // Any method other than POST, PATCH and PUT is sent as DELETE. Passing with_csrf false leaves
  // out the token header, while the cookie still goes.
  httplib::Result send(const std::string& method, const std::string& path, const Json& body, bool with_csrf = true) {
    auto h = headers(with_csrf);
    if (method == "POST") return client_.Post(path, h, body.dump(), "application/json");
    if (method == "PATCH") return client_.Patch(path, h, body.dump(), "application/json");
    if (method == "PUT") return client_.Put(path, h, body.dump(), "application/json");
    return client_.Delete(path, h, body.dump(), "application/json");
  }

  // Signs in through /web/login; answers the reply and keeps its cookie and token.
  Reply sign_in(const std::string& email, const std::string& password, Json totp = nullptr) {
    // Posted without the browser's headers, so sign-in sends neither an earlier cookie nor a
    // token. totp goes as JSON null when it is not given.
    auto r = client_.Post("/web/login", Json{{"email", email}, {"password", password}, {"totp", totp}}.dump(),
                          "application/json");
    if (!r) return {};
    // Kept on every reply, and empty when the server sets no cookie, so tests can inspect the
    // attributes.
    set_cookie = r->get_header_value("Set-Cookie");
    // Only a 200 replaces cookie and csrf; a refused sign-in leaves whatever the browser held
    // before.
    if (r->status == 200) {
      // Keeps the name=value part before the first ';' and drops the attributes, since that part
      // alone is what goes back in a Cookie header.
      cookie = set_cookie.substr(0, set_cookie.find(';'));
      csrf = Json::parse(r->body)["csrf"];
    }
    // Parsed without throwing, so a body that is not JSON yields a discarded value; the raw text
    // goes along for failure messages.
    return {r->status, Json::parse(r->body, nullptr, false), r->body};
  }

  std::string set_cookie;
  std::string cookie;  // "korvel_session=…"
  std::string csrf;

 private:
  // Adds the cookie only once one is held, and the token only when it is asked for and known.
  httplib::Headers headers(bool with_csrf) const {
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    if (with_csrf && !csrf.empty()) h.emplace("X-CSRF-Token", csrf);
    return h;
  }
  httplib::Client client_;
};

// Runs the server with --demo on top of the fixture's usual arguments. The last test uses plain
// ServerTest to see the demo-only page stay closed.
class WebTest : public ServerTest {
 protected:
  std::vector<std::string> server_args() const override {
    auto args = ServerTest::server_args();
    args.push_back("--demo");
    return args;
  }
};

TEST_F(WebTest, PagesWithoutASessionSendToTheSignInPageAndEveryPageCarriesAStrictPolicy) {
  Browser guest(server->address());
  // Both the root and the vault page send a guest on to /login with 303.
  for (const char* path : {"/", "/vault"}) {
    auto r = guest.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 303) << path;
    EXPECT_EQ(r->get_header_value("Location"), "/login") << path;
  }
  auto login = guest.get("/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(login->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(login->body.find("<html"), std::string::npos);
  // Checks the login page and the redirect reply for the root alike, so the policy header must be
  // on both kinds of reply.
  for (const std::string& policy : {login->get_header_value("Content-Security-Policy"),
                                    guest.get("/")->get_header_value("Content-Security-Policy")}) {
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    // No 'unsafe' anywhere rules out unsafe-inline and unsafe-eval in every directive.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  }
  // Endpoints that answer with data give 401 instead of redirecting, and an unknown asset is a
  // plain 404.
  EXPECT_EQ(guest.get("/web/session")->status, 401);
  EXPECT_EQ(guest.get("/api/v1/sync/changes?since=0")->status, 401);
  EXPECT_EQ(guest.get("/assets/none.js")->status, 404);
  // A cookie the server never gave is no session either.
  guest.cookie = "korvel_session=" + std::string(64, 'a');
  EXPECT_EQ(guest.get("/")->status, 303);
  EXPECT_EQ(guest.get("/api/v1/sync/changes?since=0")->status, 401);
}

TEST_F(WebTest, SigningInGivesAStrictCookieThatOpensThePagesAndTheDrive) {
  // The file is uploaded through the fixture's device client, so the feed below shows the browser
  // reading data a device wrote.
  ASSERT_EQ(upload("отчёт.txt", "данные", std::nullopt).status, 200);
  Browser browser(server->address());
  Reply r = browser.sign_in(kEmail, kPassword);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["user"]["email"], kEmail);
  EXPECT_EQ(r.body["demo"], true);
  // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps requests started by
  // other sites from carrying it.
  for (const char* part : {"korvel_session=", "; Path=/", "; HttpOnly", "; SameSite=Strict"})
    EXPECT_NE(browser.set_cookie.find(part), std::string::npos) << browser.set_cookie;
  // Plain HTTP: a Secure cookie would never come back.
  EXPECT_EQ(browser.set_cookie.find("Secure"), std::string::npos);

  auto page = browser.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto session = browser.get("/web/session");
  ASSERT_EQ(session->status, 200);
  // The token handed out at sign-in is the same one /web/session reports for the cookie.
  EXPECT_EQ(Json::parse(session->body)["csrf"], browser.csrf);
  auto feed = browser.get("/api/v1/sync/changes?since=0");
  ASSERT_EQ(feed->status, 200);
  EXPECT_NE(feed->body.find("отчёт.txt"), std::string::npos);

  // The browser's session is not a device.
  Reply devices = api->get("/devices");
  ASSERT_EQ(devices.status, 200);
  // Still a single device, so the web sign-in registered none.
  EXPECT_EQ(devices.body.size(), 1u);
}

TEST_F(WebTest, AChangingRequestWithoutTheSessionsCsrfTokenIsRefused) {
  Browser browser(server->address());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  Json folder = {{"name", "Новая"}, {"parent_id", nullptr}};
  // Refused even though the cookie is valid: a cookie alone does not make a changing request.
  auto bare = browser.send("POST", "/api/v1/folders", folder, false);
  EXPECT_EQ(bare->status, 403);
  std::string token = browser.csrf;
  // A token of the right length that is not this session's is refused in the same way, and
  // sign-out is refused too.
  browser.csrf = std::string(64, '0');
  EXPECT_EQ(browser.send("POST", "/api/v1/folders", folder)->status, 403);
  EXPECT_EQ(browser.send("POST", "/web/logout", Json::object())->status, 403);
  // The admin tree stays empty, so neither refused request created the folder.
  EXPECT_TRUE(server->admin({"tree", kEmail}).output.empty());

  browser.csrf = token;
  EXPECT_EQ(browser.send("POST", "/api/v1/folders", folder)->status, 200);
  EXPECT_NE(server->admin({"tree", kEmail}).output.find("Новая"), std::string::npos);
  // Sign-in itself has no token yet and takes JSON only, which no form of another site can send.
  auto r = httplib::Client(server->address()).Post("/web/login", "email=a&password=b", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(WebTest, OneUsersCookieReadsNothingOfAnothersDrive) {
  auto boris = second_user("boris@example.com");
  // Boris's folder and file are made through his own device client.
  int64_t folder_id = folder("Личное", std::nullopt, boris.get());
  Reply file = upload("тайна.txt", "секрет", folder_id, Json::object(), boris.get());
  ASSERT_EQ(file.status, 200) << file.raw;
  std::string file_id = std::to_string(file.body["node"]["id"].get<int64_t>());

  Browser anna(server->address());
  ASSERT_EQ(anna.sign_in(kEmail, kPassword).status, 200);
  // Each of Anna's attempts on Boris's items (reading, downloading and renaming) answers 404, and
  // her feed lists nothing of his.
  EXPECT_EQ(anna.get("/api/v1/folders/" + std::to_string(folder_id))->status, 404);
  EXPECT_EQ(anna.get("/api/v1/nodes/" + file_id + "/download")->status, 404);
  auto feed = anna.get("/api/v1/sync/changes?since=0");
  ASSERT_EQ(feed->status, 200);
  EXPECT_EQ(feed->body.find("тайна"), std::string::npos);
  EXPECT_EQ(anna.send("PATCH", "/api/v1/nodes/" + file_id, {{"name", "моё.txt"}})->status, 404);

  // Signing out ends the session for good.
  ASSERT_EQ(anna.send("POST", "/web/logout", Json::object())->status, 200);
  // After sign-out, the same cookie fails at both the API and the pages.
  EXPECT_EQ(anna.get("/api/v1/sync/changes?since=0")->status, 401);
  EXPECT_EQ(anna.get("/")->status, 303);
}

TEST_F(WebTest, FiveWrongPasswordsInARowMakeTheAccountWait) {
  Browser browser(server->address());
  // Five wrong passwords, each refused with 403 and the same fixed message.
  for (int n = 0; n < 5; ++n) {
    Reply wrong = browser.sign_in(kEmail, "не тот пароль");
    EXPECT_EQ(wrong.status, 403) << n;
    EXPECT_EQ(wrong.detail(), "Неверный e-mail или пароль");
  }
  // The right password, given with the e-mail in different case, still meets 429, because the
  // count belongs to the account whatever the case.
  Reply right = browser.sign_in("ANNA@example.com", kPassword);
  EXPECT_EQ(right.status, 429) << right.raw;
  EXPECT_TRUE(is_russian_detail(right));
  // No 200 came back, so the browser holds no cookie.
  EXPECT_TRUE(browser.cookie.empty());
  // Another account is not held up.
  ASSERT_TRUE(second_user("boris@example.com"));
  // Boris has no wrong tries of his own and signs in at once.
  EXPECT_EQ(browser.sign_in("boris@example.com", "другой пароль").status, 200);
}

// The device sign-in counts the same wrong tries: five through either door,
// in any mix, slow the account at both, so the pages' wait cannot be gone
// around through the API.
TEST_F(WebTest, WrongPasswordsCountTogetherAtTheDeviceSignInAndThePages) {
  Api guest = anonymous();
  auto device_try = [&](const std::string& email, const std::string& password) {
    return guest.post("/devices/login", Json{{"email", email}, {"password", password}, {"totp", nullptr}});
  };
  struct Case {
    std::string email;
    int through_pages;  // of the five wrong tries; the rest at the device sign-in
  };
  // Anna makes all five wrong tries at the device sign-in. Boris makes three through the pages and
  // two at the device sign-in.
  for (const Case& c : {Case{kEmail, 0}, Case{"boris@example.com", 3}}) {
    if (c.email != kEmail) {
      ASSERT_TRUE(second_user(c.email));
    }
    Browser browser(server->address());
    for (int n = 0; n < 5; ++n) {
      const int status = n < c.through_pages ? browser.sign_in(c.email, "не тот пароль").status
                                             : device_try(c.email, "не тот пароль").status;
      // Every wrong try answers 403, whichever door it came through.
      EXPECT_EQ(status, 403) << c.email << " " << n;
    }
    const std::string password = c.email == kEmail ? kPassword : "другой пароль";
    // The sixth try carries the right password and is held up with 429 at both doors.
    Reply device = device_try(c.email, password);
    EXPECT_EQ(device.status, 429) << c.email << " " << device.raw;
    EXPECT_TRUE(is_russian_detail(device)) << c.email;
    EXPECT_EQ(browser.sign_in(c.email, password).status, 429) << c.email;
  }
}

TEST_F(WebTest, AnAccountWithOneTimeCodesAsksForTheCodeAndRefusesAWrongOne) {
  ASSERT_EQ(server->admin({"enable-totp", kEmail}).status, 0);
  Browser browser(server->address());
  // Without a code, the password alone gets 428, which asks for the code.
  EXPECT_EQ(browser.sign_in(kEmail, kPassword).status, 428);
  Reply wrong = browser.sign_in(kEmail, kPassword, "000000");
  // 000000 can be the real current code, so an accepted try skips the test instead of failing it.
  if (wrong.status == 200) GTEST_SKIP() << "000000 happened to be the current code";
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.detail(), "Неверный код");
  // The admin command gives the current code, and that code completes the sign-in.
  auto code = server->admin({"totp-now", kEmail});
  EXPECT_EQ(browser.sign_in(kEmail, kPassword, code.output).status, 200);
}

TEST_F(WebTest, TheDemoServerShowsTheMailedDeletionCodeToItsOwnUserOnly) {
  int64_t folder_id = folder("Удалить");
  Browser browser(server->address());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  // There is nothing to show before a confirmation has been asked for, so the page answers 404.
  EXPECT_EQ(browser.get("/web/demo/mail-code")->status, 404);
  auto created = browser.send("POST", "/api/v1/confirmations", {{"kind", "delete"}, {"node_ids", {folder_id}}});
  ASSERT_EQ(created->status, 200) << created->body;
  auto shown = browser.get("/web/demo/mail-code");
  ASSERT_EQ(shown->status, 200);
  // The page shows exactly the code the server last mailed to this account.
  EXPECT_EQ(Json::parse(shown->body)["code"], server->admin({"last-mail-code", kEmail}).output);

  ASSERT_TRUE(second_user("boris@example.com"));
  Browser other(server->address());
  ASSERT_EQ(other.sign_in("boris@example.com", "другой пароль").status, 200);
  // Boris asked for no confirmation and gets 404 rather than Anna's code.
  EXPECT_EQ(other.get("/web/demo/mail-code")->status, 404);
}

TEST_F(WebTest, AnEarlierVersionMadeCurrentBecomesANewVersionWithItsContent) {
  // Two uploads under the same name make one file with two versions.
  ASSERT_EQ(upload("план.txt", "первый", std::nullopt).status, 200);
  Reply second = upload("план.txt", "второй вариант", std::nullopt);
  ASSERT_EQ(second.status, 200) << second.raw;
  std::string id = std::to_string(second.body["node"]["id"].get<int64_t>());

  Browser browser(server->address());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  auto listed = browser.get("/web/versions/" + id);
  ASSERT_EQ(listed->status, 200) << listed->body;
  Json versions = Json::parse(listed->body);
  ASSERT_EQ(versions.size(), 2u);
  // Versions come newest first, and only the newest is flagged current.
  EXPECT_EQ(versions[0]["current"], true);
  EXPECT_EQ(versions[1]["current"], false);
  // Size is counted in bytes, and this six-letter Cyrillic word takes 12 bytes in UTF-8.
  EXPECT_EQ(versions[1]["size"], std::string("первый").size());
  std::string first = std::to_string(versions[1]["id"].get<int64_t>());

  // The feed cursor is taken before the restore, so the later read sees only what the restore
  // changed.
  auto [before, cursor] = feed(0);
  EXPECT_EQ(browser.send("POST", "/web/versions/" + id + "/" + first + "/restore", Json::object(), false)->status, 403);
  auto made = browser.send("POST", "/web/versions/" + id + "/" + first + "/restore", Json::object());
  ASSERT_EQ(made->status, 200) << made->body;

  versions = Json::parse(browser.get("/web/versions/" + id)->body);
  // Restoring adds a third version instead of moving the current mark back to the first.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["current"], true);
  EXPECT_EQ(versions[0]["id"], Json::parse(made->body)["version_id"]);
  // The file now downloads with the first content, while the version it replaced can still be
  // downloaded by its id.
  EXPECT_EQ(api->get("/nodes/" + id + "/download").raw, "первый");
  EXPECT_EQ(api->get("/nodes/" + id + "/download?version=" + std::to_string(versions[1]["id"].get<int64_t>())).raw,
            "второй вариант");
  // Devices learn of it from their feed.
  auto [changed, after] = feed(cursor);
  // Exactly one change reaches devices, and it names the new version.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["version_id"], versions[0]["id"]);

  ASSERT_TRUE(second_user("boris@example.com"));
  Browser other(server->address());
  ASSERT_EQ(other.sign_in("boris@example.com", "другой пароль").status, 200);
  // Boris can neither list nor restore Anna's versions.
  EXPECT_EQ(other.get("/web/versions/" + id)->status, 404);
  EXPECT_EQ(other.send("POST", "/web/versions/" + id + "/" + first + "/restore", Json::object())->status, 404);
}

TEST_F(WebTest, EveryVersionNamesTheDeviceThatSentItAndOlderDatabasesListTheirsUnknown) {
  ASSERT_EQ(upload("отчёт.txt", "с компьютера", std::nullopt).status, 200);
  Reply sent = upload("отчёт.txt", "ещё раз", std::nullopt);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  std::string id = std::to_string(sent.body["node"]["id"].get<int64_t>());
  Json device;
  // The device marked current in the list is the fixture's own, which made both uploads.
  for (const Json& d : api->get("/devices").body)
    if (d["current"] == true) device = d;
  ASSERT_TRUE(device.is_object());

  Browser browser(server->address());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  Json versions = Json::parse(browser.get("/web/versions/" + id)->body);
  std::string first = std::to_string(versions[1]["id"].get<int64_t>());
  ASSERT_EQ(browser.send("POST", "/web/versions/" + id + "/" + first + "/restore", Json::object())->status, 200);

  versions = Json::parse(browser.get("/web/versions/" + id)->body);
  ASSERT_EQ(versions.size(), 3u);
  // A version made current on the web has device id 0 and no device name.
  EXPECT_EQ(versions[0]["device_id"], 0) << "made current on the web";
  EXPECT_TRUE(versions[0]["device_name"].is_null());
  for (size_t n : {1u, 2u}) {
    EXPECT_EQ(versions[n]["device_id"], device["id"]);
    EXPECT_EQ(versions[n]["device_name"], device["name"]);
  }

  // A database from before senders were recorded: no record of them at all.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((server->data() / "server.db").c_str(), &db), SQLITE_OK);
    // Drops the table that records senders, so the database looks like one from before senders
    // were recorded.
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE version_devices", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Sessions live only in memory, so the browser has to sign in again after the restart.
  ASSERT_TRUE(server->restart().ok());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  auto listed = browser.get("/web/versions/" + id);
  ASSERT_EQ(listed->status, 200) << listed->body;
  versions = Json::parse(listed->body);
  ASSERT_EQ(versions.size(), 3u);
  // With the table gone, every version reports a null device id.
  for (const Json& v : versions) EXPECT_TRUE(v["device_id"].is_null()) << v;
  ASSERT_EQ(upload("отчёт.txt", "после обновления", std::nullopt).status, 200);
  // A version uploaded after the restart names its device again.
  EXPECT_EQ(Json::parse(browser.get("/web/versions/" + id)->body)[0]["device_id"], device["id"]);
}

TEST_F(WebTest, AFolderDownloadsAsOneZipOfEverythingInIt) {
  // Копии holds the subfolder 1С, which holds a 5000-byte file, and Копии also holds a text file
  // at its top level.
  int64_t copies = folder("Копии");
  int64_t base = folder("1С", copies);
  std::string data(5000, 'x');
  ASSERT_EQ(upload("база.1CD", data, base).status, 200);
  ASSERT_EQ(upload("заметка.txt", "привет", copies).status, 200);
  Browser browser(server->address());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  auto zip = browser.get("/web/zip/" + std::to_string(copies));
  ASSERT_EQ(zip->status, 200) << zip->body;
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  // The HTTP library's client hands header values over percent-decoded.
  std::string disposition = zip->get_header_value("Content-Disposition");
  // An ASCII fallback name, followed by the real name in UTF-8 under filename*.
  EXPECT_NE(disposition.find("attachment; filename=\"download.zip\"; filename*=UTF-8''Копии.zip"), std::string::npos)
      << disposition;
  // The archive starts with a zip local file header signature.
  EXPECT_EQ(zip->body.substr(0, 4), std::string("PK\x03\x04"));
  // Folders appear as entries ending in '/', and every path starts with the downloaded folder's
  // own name.
  for (const char* name : {"Копии/", "Копии/1С/", "Копии/1С/база.1CD", "Копии/заметка.txt"})
    EXPECT_NE(zip->body.find(name), std::string::npos) << name;
  // The 5000 bytes appear in the archive exactly as they were uploaded.
  EXPECT_NE(zip->body.find(data), std::string::npos);
  // The archive ends with the end-of-central-directory record, which is 22 bytes long when the
  // archive carries no comment.
  EXPECT_EQ(zip->body.substr(zip->body.size() - 22, 4), std::string("PK\x05\x06"));

  ASSERT_TRUE(second_user("boris@example.com"));
  Browser other(server->address());
  ASSERT_EQ(other.sign_in("boris@example.com", "другой пароль").status, 200);
  // Boris gets 404 for Anna's folder.
  EXPECT_EQ(other.get("/web/zip/" + std::to_string(copies))->status, 404);

}

TEST_F(WebTest, TheSafeIsSwitchedOnOnceWithKeyMaterialFromTheBrowser) {
  // Key material as the browser sends it; the check at the end shows the server stores these
  // strings exactly as given.
  Json keys = {{"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"iterations", 1000},       {"iv", "aXZpdml2aXZpdml2"},
               {"wrapped", "d3JhcHBlZA=="},            {"recovery_iv", "aXZpdml2aXZpdml2"}, {"recovery_wrapped", "cmVj"}};
  Browser browser(server->address());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  EXPECT_EQ(browser.send("POST", "/web/vault", keys, false)->status, 403);
  Json without_salt = keys;
  without_salt.erase("salt");
  // A missing member, or zero iterations, is refused with 400 and nothing is stored.
  EXPECT_EQ(browser.send("POST", "/web/vault", without_salt)->status, 400);
  Json no_iterations = keys;
  no_iterations["iterations"] = 0;
  EXPECT_EQ(browser.send("POST", "/web/vault", no_iterations)->status, 400);
  // The device API still reports no vault.
  EXPECT_TRUE(api->get("/vault").body.is_null());

  auto stored = browser.send("POST", "/web/vault", keys);
  ASSERT_EQ(stored->status, 200) << stored->body;
  Reply vault = api->get("/vault");
  ASSERT_EQ(vault.status, 200);
  Json expected = keys;
  expected["root_id"] = Json::parse(stored->body)["root_id"];
  // The device API returns the keys unchanged, plus the root_id that the switch-on reply named.
  EXPECT_EQ(vault.body, expected);
  // The vault's folder shows up in the account's tree.
  EXPECT_NE(server->admin({"tree", kEmail}).output.find("folder\t0\t-\tСейф"), std::string::npos);

  // Switched on once: new keys would lock out what the first ones protect.
  Json other = keys;
  other["wrapped"] = "b3RoZXI=";
  auto again = browser.send("POST", "/web/vault", other);
  // A second switch-on answers 409 and leaves the stored keys as they were.
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(api->get("/vault").body, expected);
}

TEST_F(WebTest, ANewPhraseReplacesOnlyThePhrasesWrappingAndOnlyOverTheOneThePageOpened) {
  Json keys = {{"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"iterations", 1000},       {"iv", "aXZpdml2aXZpdml2"},
               {"wrapped", "d3JhcHBlZA=="},            {"recovery_iv", "aXZpdml2aXZpdml2"}, {"recovery_wrapped", "cmVj"}};
  Browser browser(server->address());
  ASSERT_EQ(browser.sign_in(kEmail, kPassword).status, 200);
  // A new phrase brings a fresh salt, iterations, iv and wrapped value, plus previous, which
  // equals the wrapped value the vault was switched on with.
  Json phrase = {{"salt", "bmV3c2FsdA=="}, {"iterations", 2000}, {"iv", "bmV3aXZuZXdpdm5l"}, {"wrapped", "bmV3"},
                 {"previous", "d3JhcHBlZA=="}};
  EXPECT_EQ(browser.send("PUT", "/web/vault/phrase", phrase)->status, 409) << "changed before it was switched on";
  auto on = browser.send("POST", "/web/vault", keys);
  ASSERT_EQ(on->status, 200) << on->body;
  // The vault as stored; every refused change must leave it exactly like this.
  Json expected = Json::parse(on->body);

  EXPECT_EQ(browser.send("PUT", "/web/vault/phrase", phrase, false)->status, 403);
  Json stale = phrase;
  stale["previous"] = "b3RoZXI=";
  // A previous value that differs from the stored wrapped value is refused with 409.
  EXPECT_EQ(browser.send("PUT", "/web/vault/phrase", stale)->status, 409);
  Json no_iterations = phrase;
  no_iterations["iterations"] = 0;
  EXPECT_EQ(browser.send("PUT", "/web/vault/phrase", no_iterations)->status, 400);
  // None of the refused changes touched the stored vault.
  EXPECT_EQ(api->get("/vault").body, expected);

  auto changed = browser.send("PUT", "/web/vault/phrase", phrase);
  ASSERT_EQ(changed->status, 200) << changed->body;
  // Only the four phrase members change; the recovery members and root_id stay as they were.
  for (const char* member : {"salt", "iterations", "iv", "wrapped"}) expected[member] = phrase[member];
  EXPECT_EQ(api->get("/vault").body, expected);
  // The reply carries the whole updated vault.
  EXPECT_EQ(Json::parse(changed->body), expected);
}

// Plain ServerTest, so the server runs without --demo.
TEST_F(ServerTest, WithoutTheDemoFlagNoPageShowsAMailedCode) {
  int64_t folder_id = folder("Удалить");
  ASSERT_EQ(api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {folder_id}}}).status, 200);
  Browser browser(server->address());
  Reply r = browser.sign_in(kEmail, kPassword);
  ASSERT_EQ(r.status, 200);
  // A confirmation is pending, yet the sign-in reply says demo is false and the code page answers
  // 404.
  EXPECT_EQ(r.body["demo"], false);
  EXPECT_EQ(browser.get("/web/demo/mail-code")->status, 404);
}

}  // namespace
}  // namespace korvel::server
