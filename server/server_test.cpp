// The reference server through HTTP on loopback: sign-in, devices, trees and
// feeds, confirmations, company access, bad input and injected faults.
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "test_api.h"

namespace korvel::server {
namespace {

// Builds the JSON body of a sign-in request; totp defaults to JSON null, which the two-factor test
// sends as "no code", and the device name and platform are fixed labels for the device the sign-in
// creates.
Json login_body(const std::string& email, const std::string& password, Json totp = nullptr) {
  return {{"email", email}, {"password", password}, {"totp", totp}, {"name", "ноутбук"}, {"platform", "linux"}};
}

// Derives the one-time code for the current wall-clock second from the base32 secret that the
// enable-totp admin command printed, so the test computes the code itself rather than asking the
// server.
std::string current_code(const std::string& base32_secret) {
  return totp_code(*base32_decode(base32_secret), std::time(nullptr));
}

// A wrong password for a known account and an unknown account get the same 403 and the same
// wording, so the reply does not reveal which of the two was wrong.
TEST_F(ServerTest, SignInRefusesAWrongPasswordOrUnknownAccountWithARussianDetail) {
  Api guest = anonymous();
  // The first pair is the known address with a bad password, the second an unknown address with
  // the right password.
  for (auto [email, password] : {std::pair{kEmail, "не тот"}, std::pair{"nobody@example.com", kPassword}}) {
    Reply r = guest.post("/devices/login", login_body(email, password));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "Неверный e-mail или пароль");
  }
  Reply ok = guest.post("/devices/login", login_body(kEmail, kPassword));
  ASSERT_EQ(ok.status, 200);
  // A session token is 64 characters; the unauthenticated test below forges a token of that same
  // length to show that a well-formed but unknown token is still refused.
  EXPECT_EQ(ok.body["token"].get<std::string>().size(), 64u);
  // The user object has exactly these three fields; totp_enabled is false until the admin turns
  // codes on.
  EXPECT_EQ(ok.body["user"], Json({{"email", kEmail}, {"name", "anna"}, {"totp_enabled", false}}));
}

TEST_F(ServerTest, SignInWithOneTimeCodesAsksForTheCodeAndTakesBackupCodesOnce) {
  // enable-totp prints the new secret as 32 base32 characters, which current_code decodes for each
  // later sign-in.
  auto secret = server->admin({"enable-totp", kEmail});
  ASSERT_EQ(secret.status, 0);
  ASSERT_EQ(secret.output.size(), 32u);
  Api guest = anonymous();
  // A missing code (null) and a code of only spaces both count as absent and get 428, so a client
  // knows to ask for the code instead of reporting a wrong one.
  for (Json code : {Json(nullptr), Json("   ")}) {
    EXPECT_EQ(guest.post("/devices/login", login_body(kEmail, kPassword, code)).status, 428) << code;
  }
  // With the right password, a malformed code gets 403 with wording that differs from the
  // wrong-password message.
  Reply wrong = guest.post("/devices/login", login_body(kEmail, kPassword, "000000x"));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.detail(), "Неверный код");
  // The password is checked before the code.
  EXPECT_EQ(guest.post("/devices/login", login_body(kEmail, "не тот", current_code(secret.output))).status, 403);

  Reply ok = guest.post("/devices/login", login_body(kEmail, kPassword, current_code(secret.output)));
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["user"]["totp_enabled"], true);
  // The admin's view of the current code is accepted as well as the one computed locally.
  auto now = server->admin({"totp-now", kEmail});
  EXPECT_EQ(guest.post("/devices/login", login_body(kEmail, kPassword, now.output)).status, 200);

  // backup-codes prints one code per line; the first line is taken, accepted once, then refused
  // with 403 on reuse.
  auto backup = server->admin({"backup-codes", kEmail});
  std::string first = backup.output.substr(0, backup.output.find('\n'));
  EXPECT_EQ(guest.post("/devices/login", login_body(kEmail, kPassword, first)).status, 200);
  EXPECT_EQ(guest.post("/devices/login", login_body(kEmail, kPassword, first)).status, 403);
}

TEST_F(ServerTest, DeletingADeviceRevokesItsTokenAndOnlyItsOwnerMayDeleteIt) {
  // No token at all and a syntactically valid but unknown token both get 401.
  EXPECT_EQ(anonymous().get("/sync/changes?since=0").status, 401);
  EXPECT_EQ(Api(server->address(), std::string(64, 'a')).get("/sync/changes?since=0").status, 401);

  auto other = second_user("boris@example.com");
  Reply mine = api->get("/devices");
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(mine.body.size(), 1u);
  EXPECT_EQ(mine.body[0]["current"], true);
  int64_t my_device = mine.body[0]["id"];
  // Another account deleting this device gets 404 rather than 403, and the owner's session keeps
  // working afterwards, so the failed attempt had no effect.
  EXPECT_EQ(other->del("/devices/" + std::to_string(my_device)).status, 404);
  EXPECT_EQ(api->get("/devices").status, 200);

  // After the owner deletes the device it is signed in on, that token is refused at once, while
  // the other account's session is untouched.
  EXPECT_EQ(api->del("/devices/" + std::to_string(my_device)).status, 200);
  Reply after = api->get("/sync/changes?since=0");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(other->get("/devices").status, 200);
}

// One top folder and six children give seven nodes to page through.
TEST_F(ServerTest, FeedPagesCarryEveryNodeOnceAndLaterChangesOnly) {
  int64_t top = folder("Проекты");
  std::vector<int64_t> ids{top};
  for (int i = 0; i < 6; ++i) ids.push_back(folder("п" + std::to_string(i), top));

  Reply first = api->get("/sync/changes?since=0");
  ASSERT_EQ(first.status, 200);
  // The first page holds 3 of the 7 nodes and sets more to true, so the feed has to be followed
  // across several pages.
  EXPECT_EQ(first.body["items"].size(), 3u);
  EXPECT_EQ(first.body["more"], true);
  // The checks treat feed(0) as the whole feed gathered from cursor 0 plus the cursor after it;
  // the set and size comparisons require each of the seven ids exactly once.
  auto [items, cursor] = feed(0);
  std::set<int64_t> seen;
  for (const auto& item : items) seen.insert(item["id"].get<int64_t>());
  EXPECT_EQ(seen, std::set<int64_t>(ids.begin(), ids.end()));
  EXPECT_EQ(items.size(), ids.size());

  // Two renames of the same node after the cursor yield a single entry carrying the latest name,
  // so the feed reports each node's current state, not each change made to it.
  EXPECT_EQ(api->patch("/nodes/" + std::to_string(ids[2]), {{"name", "новое имя"}}).status, 200);
  EXPECT_EQ(api->patch("/nodes/" + std::to_string(ids[2]), {{"name", "ещё новее"}}).status, 200);
  auto [changed, next] = feed(cursor);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["name"], "ещё новее");
  EXPECT_EQ(changed[0]["parent_id"], top);
  EXPECT_EQ(changed[0]["deleted"], false);
  // Reading from the cursor just returned gives nothing new.
  EXPECT_TRUE(feed(next).first.empty());
  // A non-numeric since value is rejected with 400.
  EXPECT_EQ(api->get("/sync/changes?since=abc").status, 400);
}

TEST_F(ServerTest, FoldersAreUniqueByNameAndListWithTheirPath) {
  int64_t top = folder("Документы");
  // The folder helper asks with exist_ok, so repeating the same name under the same parent returns
  // the existing id instead of failing.
  EXPECT_EQ(folder("Документы"), top);  // exist_ok
  // The same request without exist_ok gets 409 with a Russian detail.
  Reply again = api->post("/folders", {{"name", "Документы"}, {"parent_id", nullptr}, {"exist_ok", false}});
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(is_russian_detail(again));
  int64_t inner = folder("2024", top);
  int64_t deepest = folder("Счета", inner);
  ASSERT_EQ(upload("a.txt", "abc", inner).status, 200);

  // A listing's path runs from the top folder down to the listed folder itself, both included.
  Reply listing = api->get("/folders/" + std::to_string(inner));
  ASSERT_EQ(listing.status, 200);
  std::vector<int64_t> path;
  for (const auto& item : listing.body["path"]) path.push_back(item["id"]);
  EXPECT_EQ(path, (std::vector<int64_t>{top, inner}));
  // The subfolder comes before the file in this listing; the file reports its byte size (3 for
  // "abc") and its update time as a string.
  ASSERT_EQ(listing.body["items"].size(), 2u);
  EXPECT_EQ(listing.body["items"][0]["name"], "Счета");
  EXPECT_EQ(listing.body["items"][1]["kind"], "file");
  EXPECT_EQ(listing.body["items"][1]["size"], 3);
  EXPECT_TRUE(listing.body["items"][1]["updated_at"].is_string());
  // An unknown id and a non-numeric id both get 404 here, unlike the 400 a bad since value gets.
  EXPECT_EQ(api->get("/folders/999999").status, 404);
  EXPECT_EQ(api->get("/folders/abc").status, 404);

  // A file of the same name blocks a folder even with exist_ok.
  EXPECT_EQ(api->post("/folders", {{"name", "a.txt"}, {"parent_id", inner}, {"exist_ok", true}}).status, 409);
  // Another user sees none of it.
  auto other = second_user("boris@example.com");
  // The other account gets 404 both when reading the folder and when creating inside it, so
  // foreign ids look the same as missing ones.
  EXPECT_EQ(other->get("/folders/" + std::to_string(top)).status, 404);
  EXPECT_EQ(other->post("/folders", {{"name", "x"}, {"parent_id", top}, {"exist_ok", true}}).status, 404);
  // A folder three levels deep lists three entries in its path.
  EXPECT_EQ(api->get("/folders/" + std::to_string(deepest)).body["path"].size(), 3u);
  // Each tree row is kind, size, digest or "-", and full path, separated by tabs; parents come
  // before their children, and the expected text has no final newline.
  EXPECT_EQ(server->admin({"tree", kEmail}).output,
            "folder\t0\t-\tДокументы\n"
            "folder\t0\t-\tДокументы/2024\n"
            "file\t3\t" + sha256_hex("abc") + "\tДокументы/2024/a.txt\n"
            "folder\t0\t-\tДокументы/2024/Счета");
}

// A and B sit at the root, with A1 inside A and A2 inside A1.
TEST_F(ServerTest, RenameAndMoveRefuseClashesAndCycles) {
  int64_t a = folder("A"), b = folder("B");
  int64_t a1 = folder("A1", a), a2 = folder("A2", a1);
  auto node = [](int64_t id) { return "/nodes/" + std::to_string(id); };

  // Renaming B to A at the root clashes with the existing A and gets 409 with this exact wording.
  Reply clash = api->patch(node(b), {{"name", "A"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.detail(), "Здесь уже есть объект с таким именем");
  // Moving A into itself, into its child or into its grandchild would create a cycle; each attempt
  // gets 400.
  for (int64_t target : {a, a1, a2}) {
    Reply cycle = api->patch(node(a), {{"name", "A"}, {"move", true}, {"parent_id", target}});
    EXPECT_EQ(cycle.status, 400) << target;
    EXPECT_TRUE(is_russian_detail(cycle));
  }
  // The move request always carries a name, here a new one; A2 moves along with A1, so its path
  // becomes B, Перенесено, A2.
  ASSERT_EQ(api->patch(node(a1), {{"name", "Перенесено"}, {"move", true}, {"parent_id", b}}).status, 200);
  Reply listing = api->get("/folders/" + std::to_string(a2));
  ASSERT_EQ(listing.status, 200);
  std::vector<std::string> names;
  for (const auto& item : listing.body["path"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Перенесено", "A2"}));
  // A null parent_id moves the node back to the root.
  ASSERT_EQ(api->patch(node(a1), {{"name", "Перенесено"}, {"move", true}, {"parent_id", nullptr}}).status, 200);
  EXPECT_EQ(api->patch(node(999999), {{"name", "x"}}).status, 404);
}

// Every case below must get a 4xx answer with a Russian detail, and afterwards the feed must still
// hold only the one folder, so none of them changed anything.
TEST_F(ServerTest, BadInputGetsARussianDetailAndChangesNothing) {
  int64_t top = folder("Папка");
  // Each case pairs a label used in failure messages with a callback that sends one bad request;
  // the NUL case builds its string with an explicit length of 3, because a plain literal would end
  // at the embedded zero byte.
  struct Case {
    const char* what;
    std::function<Reply()> send;
  } cases[] = {
      {"broken JSON", [&] { return api->post_raw("/folders", "{\"name\": "); }},
      {"not an object", [&] { return api->post_raw("/folders", "[1, 2]"); }},
      {"name of a wrong type", [&] { return api->post("/folders", {{"name", 5}, {"parent_id", nullptr}}); }},
      {"empty name", [&] { return api->post("/folders", {{"name", ""}, {"parent_id", nullptr}}); }},
      {"dot-dot", [&] { return api->post("/folders", {{"name", ".."}, {"parent_id", top}}); }},
      {"slash", [&] { return api->post("/folders", {{"name", "a/b"}, {"parent_id", top}}); }},
      {"NUL", [&] { return api->post("/folders", {{"name", std::string("a\0b", 3)}, {"parent_id", top}}); }},
      {"parent of a wrong type", [&] { return api->post("/folders", {{"name", "x"}, {"parent_id", "1"}}); }},
      {"fractional parent", [&] { return api->post("/folders", {{"name", "x"}, {"parent_id", 1.5}}); }},
      {"rename to dot", [&] { return api->patch("/nodes/" + std::to_string(top), {{"name", "."}}); }},
      {"negative size", [&] { return api->post("/uploads", {{"name", "f"}, {"size", -1}, {"parent_id", nullptr}}); }},
      {"size as text", [&] { return api->post("/uploads", {{"name", "f"}, {"size", "1"}, {"parent_id", nullptr}}); }},
      {"short digest", [&] { return api->post("/uploads", {{"name", "f"}, {"size", 1}, {"sha256", "ab"}}); }},
      {"upload named ..", [&] { return api->post("/uploads", {{"name", ".."}, {"size", 1}}); }},
      {"login without password", [&] { return anonymous().post("/devices/login", {{"email", kEmail}}); }},
      {"confirmation without ids", [&] { return api->post("/confirmations", {{"kind", "delete"}, {"node_ids", Json::array()}}); }},
      {"confirmation of another kind", [&] { return api->post("/confirmations", {{"kind", "move"}, {"node_ids", {top}}}); }},
      {"confirmation with text ids", [&] { return api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {"1"}}}); }},
  };
  // Checking the range 400 to 499 rather than one exact code lets each case pick its own
  // client-error status.
  for (const auto& c : cases) {
    Reply r = c.send();
    EXPECT_GE(r.status, 400) << c.what;
    EXPECT_LT(r.status, 500) << c.what;
    EXPECT_TRUE(is_russian_detail(r)) << c.what << ": " << r.raw;
  }
  auto [items, cursor] = feed(0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "Папка");
  // An unknown route also gets 404.
  EXPECT_EQ(api->get("/no/such/path").status, 404);
}

// Eight threads create eight root folders at once, each using its own client that shares one
// token.
TEST_F(ServerTest, ConcurrentRequestsAllSucceed) {
  std::vector<std::thread> threads;
  // Each slot starts at -1, so a thread whose request failed leaves -1 behind and the checks below
  // catch it.
  std::vector<int64_t> ids(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Api client(server->address(), api->token());
      Reply r = client.post("/folders", {{"name", "f" + std::to_string(i)}, {"parent_id", nullptr}, {"exist_ok", true}});
      // Each thread writes only its own index, so the threads never touch the same element of the
      // vector.
      if (r.status == 200) ids[static_cast<size_t>(i)] = r.body["id"];
    });
  }
  // All threads are joined before the ids are read.
  for (auto& t : threads) t.join();
  // Eight distinct ids with no -1 among them mean every request succeeded and got its own folder;
  // the feed then shows all eight.
  std::set<int64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_EQ(distinct.count(-1), 0u);
  EXPECT_EQ(feed(0).first.size(), 8u);
}

// --- confirmations ---------------------------------------------------------

TEST_F(ServerTest, ConfirmedDeletionTakesEveryFactorAndDeletesTheSubtree) {
  // Turning on codes first makes totp one of the factors the deletion requires.
  auto secret = server->admin({"enable-totp", kEmail});
  int64_t top = folder("Архив");
  int64_t inner = folder("2020", top);
  ASSERT_EQ(upload("старое.txt", "old", inner).status, 200);
  int64_t keep = folder("Оставить");
  // The cursor is taken after setup, so later reads from it show only what the confirmation itself
  // changed.
  int64_t cursor = feed(0).second;

  Reply created = api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {top}}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["state"], "pending");
  // With codes on, a deletion needs password, totp and email, in that order, and starts with
  // nothing done.
  EXPECT_EQ(created.body["required"], Json({"password", "totp", "email"}));
  EXPECT_EQ(created.body["done"], Json::array());
  std::string id = created.body["id"];
  // Submits one factor with its code to this confirmation.
  auto factor = [&](const std::string& name, const std::string& code) {
    return api->post("/confirmations/" + id + "/factors", {{"factor", name}, {"code", code}});
  };

  // A wrong password during a confirmation gets 400 and the same wording as a wrong code, unlike
  // the 403 at sign-in.
  Reply wrong = factor("password", "не тот");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.detail(), "Неверный код");
  // A factor name that is not among the required ones is rejected with 400.
  EXPECT_EQ(factor("new_email", "1").status, 400);
  Reply step = factor("password", kPassword);
  EXPECT_EQ(step.body["done"], Json({"password"}));
  EXPECT_EQ(step.body["state"], "pending");
  step = factor("totp", current_code(secret.output));
  EXPECT_EQ(step.body["done"], Json({"password", "totp"}));
  EXPECT_TRUE(feed(cursor).first.empty()) << "nothing is deleted before the last factor";

  // last-mail-code gives the 6-character code that was "mailed" for this account.
  auto mailed = server->admin({"last-mail-code", kEmail});
  ASSERT_EQ(mailed.status, 0);
  ASSERT_EQ(mailed.output.size(), 6u);
  step = factor("email", mailed.output);
  ASSERT_EQ(step.status, 200) << step.raw;
  EXPECT_EQ(step.body["state"], "completed");

  // Deleting the top folder marks three nodes as deleted: the folder, its subfolder and the file
  // inside.
  auto [changes, after] = feed(cursor);
  EXPECT_EQ(changes.size(), 3u);
  for (const auto& item : changes) EXPECT_EQ(item["deleted"], true) << item;
  // Only the folder outside the deleted subtree remains live.
  auto live = feed(0).first;
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["id"], keep);
  EXPECT_EQ(api->get("/folders/" + std::to_string(inner)).status, 404);
  // A finished confirmation answers its state and changes nothing more.
  EXPECT_EQ(factor("email", mailed.output).body["state"], "completed");
  // The cursor returned after the deletion does not advance, which shows the repeated email factor
  // changed nothing.
  EXPECT_EQ(after, feed(after).second);
}

TEST_F(ServerTest, CancelledOrOverGuessedConfirmationsFailAndDeleteNothing) {
  int64_t top = folder("Не трогать");
  Reply created = api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {top}}});
  ASSERT_EQ(created.status, 200);
  // Without codes enabled, a deletion needs only password and email.
  EXPECT_EQ(created.body["required"], Json({"password", "email"}));
  std::string id = created.body["id"];
  // Cancelling with an empty body moves the confirmation to failed and gives a failure text; a
  // correct factor afterwards does not bring it back.
  Reply cancelled = api->post_raw("/confirmations/" + id + "/cancel", "");
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["state"], "failed");
  EXPECT_TRUE(cancelled.body["failure"].is_string());
  EXPECT_EQ(api->post("/confirmations/" + id + "/factors", {{"factor", "password"}, {"code", kPassword}}).body["state"],
            "failed");

  // A new confirmation gets five wrong email codes, each answered with 400.
  id = api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {top}}}).body["id"];
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(api->post("/confirmations/" + id + "/factors", {{"factor", "email"}, {"code", "000000x"}}).status, 400);
  // After those five wrong guesses the confirmation is failed, even though this factor is correct.
  Reply last = api->post("/confirmations/" + id + "/factors", {{"factor", "password"}, {"code", kPassword}});
  EXPECT_EQ(last.body["state"], "failed");

  // Neither confirmation deleted the folder.
  EXPECT_EQ(feed(0).first.size(), 1u);
  auto other = second_user("boris@example.com");
  // Another account gets 404 both for a deletion of this user's folder and for cancelling this
  // user's confirmation.
  EXPECT_EQ(other->post("/confirmations", {{"kind", "delete"}, {"node_ids", {top}}}).status, 404);
  EXPECT_EQ(other->post_raw("/confirmations/" + id + "/cancel", "").status, 404);
}

// --- company -----------------------------------------------------------------

TEST_F(ServerTest, CompanyFeedFollowsMembershipScopeAndReadOnlyFolders) {
  // Before the user belongs to any company, the company feed answers 404.
  EXPECT_EQ(api->get("/sync/company/changes?since=0").status, 404);
  ASSERT_EQ(server->admin({"add-company", "ООО Ромашка"}).status, 0);
  // add-company-folder prints the new folder's id, which is parsed here as a number.
  int64_t shared = std::stoll(server->admin({"add-company-folder", "ООО Ромашка", "Общие"}).output);
  int64_t rules = std::stoll(server->admin({"add-company-folder", "ООО Ромашка", "Регламенты"}).output);
  // Makes the user a member who can edit everything except the folder named Регламенты.
  ASSERT_EQ(server->admin({"add-member", "ООО Ромашка", kEmail, "--readonly-folder", "Регламенты"}).status, 0);

  // The page names the company, reports whether the member may edit, lists the read-only folder
  // ids, and holds the two company folders; the scope string is kept to compare after membership
  // changes.
  Reply page = api->get("/sync/company/changes?since=0");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["company"], "ООО Ромашка");
  EXPECT_EQ(page.body["editable"], true);
  EXPECT_EQ(page.body["readonly"], Json({rules}));
  EXPECT_EQ(page.body["items"].size(), 2u);
  std::string scope = page.body["scope"];

  EXPECT_EQ(upload("план.txt", "plan", shared).status, 200);
  int64_t sub = folder("Отдел", shared);
  // The read-only folder refuses both uploads and new subfolders with 403.
  Reply refused = upload("план.txt", "plan", rules);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(is_russian_detail(refused));
  EXPECT_EQ(api->post("/folders", {{"name", "x"}, {"parent_id", rules}, {"exist_ok", true}}).status, 403);
  // Even an editing member may not rename a top company folder.
  EXPECT_EQ(api->patch("/nodes/" + std::to_string(shared), {{"name", "Моё"}}).status, 403);
  // Moving a company node to the personal root gets 400, and so does moving a personal folder into
  // the company at the line below.
  EXPECT_EQ(api->patch("/nodes/" + std::to_string(sub), {{"name", "x"}, {"move", true}, {"parent_id", nullptr}}).status,
            400);
  int64_t own = folder("Личное");
  // A single deletion that mixes personal and company nodes is refused with this exact wording.
  Reply mixed = api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {own, sub}}});
  EXPECT_EQ(mixed.status, 400);
  EXPECT_EQ(mixed.detail(), "Удаляйте свои файлы и файлы компании по отдельности");
  EXPECT_EQ(api->patch("/nodes/" + std::to_string(own), {{"name", "Л"}, {"move", true}, {"parent_id", shared}}).status,
            400);
  // The company feed holds four nodes: the two company folders, the uploaded file and Отдел.
  auto [company_items, company_cursor] = feed(0, "/sync/company/changes");
  EXPECT_EQ(company_items.size(), 4u);
  // The personal feed holds only Личное.
  EXPECT_EQ(feed(0).first.size(), 1u) << "company nodes stay out of the personal feed";

  // Running add-member again for the same user updates the membership; after this the scope string
  // changes, editing is off, and uploads and deletions get 403.
  ASSERT_EQ(server->admin({"add-member", "ООО Ромашка", kEmail, "--readonly-access"}).status, 0);
  page = api->get("/sync/company/changes?since=" + std::to_string(company_cursor));
  EXPECT_NE(page.body["scope"], scope);
  EXPECT_EQ(page.body["editable"], false);
  EXPECT_EQ(upload("ещё.txt", "more", shared).status, 403);
  EXPECT_EQ(api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {sub}}}).status, 403);
  // Reading stays allowed.
  EXPECT_EQ(api->get("/folders/" + std::to_string(shared)).status, 200);

  // For a user outside the company, its feed, its folders and uploads into them all answer 404;
  // the upload helper takes an optional extra body and the client to send with.
  auto outsider = second_user("boris@example.com");
  EXPECT_EQ(outsider->get("/sync/company/changes?since=0").status, 404);
  EXPECT_EQ(outsider->get("/folders/" + std::to_string(shared)).status, 404);
  EXPECT_EQ(upload("чужое.txt", "x", shared, Json::object(), outsider.get()).status, 404);

  // After removal the company feed is 404 again.
  ASSERT_EQ(server->admin({"remove-member", "ООО Ромашка", kEmail}).status, 0);
  EXPECT_EQ(api->get("/sync/company/changes?since=0").status, 404);
}

// --- key material, faults, admin ------------------------------------------------

TEST_F(ServerTest, VaultIsNullUntilTheAdminStoresKeyMaterial) {
  // The vault reads as JSON null until key material is stored.
  Reply none = api->get("/vault");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.is_null());
  // The values are opaque strings that the server only stores and returns.
  Json keys = {{"salt", "c2FsdA"}, {"iterations", 600000}, {"iv", "aXY"}, {"wrapped", "d3JhcHBlZA"},
               {"recovery_iv", "cml2"}, {"recovery_wrapped", "cnc"}};
  // The temporary stream is flushed and closed at the end of this statement, before the admin
  // command reads the file.
  auto file = server->data() / "vault.json";
  std::ofstream(file) << keys.dump();
  // set-vault prints the id of the vault's root folder, which the next read returns as root_id.
  auto set = server->admin({"set-vault", kEmail, file.string()});
  ASSERT_EQ(set.status, 0);
  Reply stored = api->get("/vault");
  ASSERT_EQ(stored.status, 200);
  int64_t root = stored.body["root_id"];
  EXPECT_EQ(std::to_string(root), set.output);
  // The stored vault equals the input plus root_id, so each field comes back exactly as given.
  keys["root_id"] = root;
  EXPECT_EQ(stored.body, keys);
  EXPECT_EQ(api->get("/folders/" + std::to_string(root)).body["path"][0]["name"], "Сейф");

  // A file lacking the required fields is refused, and the vault stored earlier stays unchanged.
  std::ofstream(file) << R"({"salt": 1})";
  EXPECT_NE(server->admin({"set-vault", kEmail, file.string()}).status, 0);
  EXPECT_EQ(api->get("/vault").body, keys);
}

TEST_F(ServerTest, InjectedFailuresAndDropsHitOnlyTheirPathAndRunOut) {
  // Fails the next two requests under /sync/changes with 503; this prefix omits /api/v1 while the
  // drop rule below includes it, and both forms match.
  ASSERT_EQ(server->admin({"fail", "/sync/changes", "503", "2"}).status, 0);
  for (int i = 0; i < 2; ++i) {
    Reply r = api->get("/sync/changes?since=0");
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(is_russian_detail(r));
  }
  // Other paths are unaffected, and the third sync request passes because the rule is used up.
  EXPECT_EQ(api->get("/devices").status, 200);
  EXPECT_EQ(api->get("/sync/changes?since=0").status, 200);

  ASSERT_EQ(server->admin({"drop", "/api/v1/folders", "1"}).status, 0);
  // Status 0 means the client got no HTTP answer at all.
  Reply dropped = api->post("/folders", {{"name", "потерянный ответ"}, {"parent_id", nullptr}, {"exist_ok", true}});
  EXPECT_EQ(dropped.status, 0) << "the answer must be cut off: " << dropped.raw;
  // The request itself was carried out; only its answer was lost.
  EXPECT_EQ(feed(0).first.size(), 1u);
  // With the drop rule used up, answers come through again.
  EXPECT_EQ(api->post("/folders", {{"name", "b"}, {"parent_id", nullptr}, {"exist_ok", true}}).status, 200);

  // A pass rule lets requests through in its turn, so the fault behind it
  // hits the third request of the prefix; the rules left show what it saw.
  ASSERT_EQ(server->admin({"pass", "/devices", "2"}).status, 0);
  ASSERT_EQ(server->admin({"fail", "/devices", "500", "1"}).status, 0);
  ASSERT_EQ(server->admin({"pass", "/", "1000"}).status, 0);
  // Each request uses the first rule matching its path: the 1st /devices uses pass /devices (2 to
  // 1), the sync request uses pass / (1000 to 999), the 2nd /devices finishes pass /devices, the
  // 3rd meets the fail rule and gets 500, and the 4th falls to pass / (999 to 998).
  EXPECT_EQ(api->get("/devices").status, 200);
  EXPECT_EQ(api->get("/sync/changes?since=0").status, 200);
  EXPECT_EQ(api->get("/devices").status, 200);
  EXPECT_EQ(api->get("/devices").status, 500);
  EXPECT_EQ(api->get("/devices").status, 200);
  // faults lists the rules still left as kind, prefix, status and remaining count; used-up rules
  // are gone.
  EXPECT_EQ(server->admin({"faults"}).output, "pass\t/\t200\t998");

  // Refused: a prefix without a leading slash, a fail status of 200, a drop count of 0, and an
  // unknown command.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"fail", "sync", "503", "1"},
                                                               {"fail", "/sync", "200", "1"},
                                                               {"drop", "/sync", "0"},
                                                               {"no-such-command"}})
    EXPECT_NE(server->admin(bad).status, 0) << bad[0];
}

TEST_F(ServerTest, AdminRefusesDuplicatesAndUnknownNamesAndReadsPasswordsFromStdin) {
  // The admin exits non-zero for a duplicate user, an unknown user, a code request while codes are
  // off, a mail code when nothing was mailed, an unknown company, a duplicate company, an unknown
  // read-only folder and a folder named "..".
  EXPECT_NE(server->admin({"add-user", kEmail, "x"}).status, 0);
  EXPECT_NE(server->admin({"enable-totp", "nobody@example.com"}).status, 0);
  EXPECT_NE(server->admin({"totp-now", kEmail}).status, 0) << "codes are off";
  EXPECT_NE(server->admin({"last-mail-code", kEmail}).status, 0) << "nothing was mailed";
  EXPECT_NE(server->admin({"add-member", "Нет такой", kEmail}).status, 0);
  ASSERT_EQ(server->admin({"add-company", "К"}).status, 0);
  EXPECT_NE(server->admin({"add-company", "К"}).status, 0);
  EXPECT_NE(server->admin({"add-member", "К", kEmail, "--readonly-folder", "Нет"}).status, 0);
  EXPECT_NE(server->admin({"add-company-folder", "К", ".."}).status, 0);

  // A password of "-" is read from stdin; the sign-in below succeeds without the trailing newline,
  // so the newline is not part of the password.
  ASSERT_EQ(server->admin({"add-user", "vera@example.com", "-", "Вера"}, "из stdin\n").status, 0);
  // Sign-in matches the address regardless of case, and the reply gives the address in the form it
  // was added with.
  Reply ok = anonymous().post("/devices/login", login_body("VERA@example.com", "из stdin"));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["user"]["name"], "Вера");
  EXPECT_EQ(ok.body["user"]["email"], "vera@example.com");

  // Password hashes and secrets are readable by their owner only.
  namespace fs = std::filesystem;
  // Neither the database nor the blob directory grants any permission to group or others.
  for (const auto& path : {server->data() / "server.db", server->data() / "blobs"})
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << path;
}

// Short time limits: abandoned uploads go, and confirmations expire.
class ShortLivedServerTest : public ServerTest {
 protected:
  // Parts of 4 bytes and very short limits for uploads and confirmations, so the 3.5-second wait
  // below is enough for both to lapse.
  std::vector<std::string> server_args() const override {
    return {"--part-bytes", "4", "--upload-ttl", "1", "--confirmation-ttl", "1"};
  }
};

TEST_F(ShortLivedServerTest, AbandonedUploadsAreDiscardedAndConfirmationsExpire) {
  int64_t top = folder("Папка");
  // An 8-byte file in 4-byte parts takes parts 0 and 1; only part 0 is sent before the wait.
  Reply session = api->post("/uploads", {{"name", "f.bin"}, {"size", 8}, {"parent_id", nullptr}});
  ASSERT_EQ(session.status, 200);
  std::string upload_id = session.body["id"];
  // A part is stored on disk as the upload id plus its part number.
  ASSERT_EQ(api->put("/uploads/" + upload_id + "/parts/0", "abcd").status, 200);
  ASSERT_TRUE(std::filesystem::exists(server->data() / "uploads" / (upload_id + ".0")));
  // A session of one small part is kept in memory; it goes the same way.
  Reply small = api->post("/uploads", {{"name", "s.bin"}, {"size", 3}, {"parent_id", nullptr}});
  ASSERT_EQ(small.status, 200);
  const std::string small_base = "/uploads/" + small.body["id"].get<std::string>();
  ASSERT_EQ(api->put(small_base + "/parts/0", "abc").status, 200);
  Reply confirmation = api->post("/confirmations", {{"kind", "delete"}, {"node_ids", {top}}});
  ASSERT_EQ(confirmation.status, 200);

  // Waits for the time-outs to pass; the assertions below check the outcome,
  // not how long it took.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // After the wait the session is gone: a later part gets 404 and the stored part file has been
  // removed.
  EXPECT_EQ(api->put("/uploads/" + upload_id + "/parts/1", "efgh").status, 404);
  EXPECT_FALSE(std::filesystem::exists(server->data() / "uploads" / (upload_id + ".0")));
  // The in-memory session is gone too: both another part and completion get 404.
  EXPECT_EQ(api->put(small_base + "/parts/0", "abc").status, 404);
  EXPECT_EQ(api->post_raw(small_base + "/complete", "").status, 404);
  // A factor sent after the time-out finds the confirmation expired, with a failure text, and the
  // folder was not deleted.
  Reply expired = api->post("/confirmations/" + confirmation.body["id"].get<std::string>() + "/factors",
                            {{"factor", "password"}, {"code", kPassword}});
  EXPECT_EQ(expired.body["state"], "expired");
  EXPECT_TRUE(expired.body["failure"].is_string());
  EXPECT_EQ(feed(0).first.size(), 1u);
}

}  // namespace
}  // namespace korvel::server

namespace korvel::server {
namespace {

// Runs its own server instead of using the fixture, because it needs certificate arguments.
TEST(TlsServerTest, ServesHttpsWithTheGivenCertificate) {
  // mkdtemp replaces the trailing Xs in the buffer with a unique name and creates the directory.
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "korvel-tls-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_pattern.data()), nullptr);
  std::filesystem::path dir = dir_pattern, cert = dir / "cert.pem", key = dir / "key.pem";
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
                        "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto started = korvel::testing::TestServer::start({"--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_TRUE(started.ok()) << started.error();
  auto& server = *started;
  // With TLS enabled, the printed address starts with https.
  EXPECT_EQ(server->address().rfind("https://127.0.0.1:", 0), 0u) << server->address();

  // Signing in as an unknown account gives 403 over TLS, which shows the request reached the API
  // through the verified connection.
  Json body = login_body("nobody@example.com", "x");
  httplib::SSLClient trusting("127.0.0.1", server->port());
  trusting.set_ca_cert_path(cert.c_str());
  trusting.enable_server_certificate_verification(true);
  auto answer = trusting.Post("/api/v1/devices/login", body.dump(), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);

  // Over TLS the pages' session cookie is Secure too.
  ASSERT_EQ(server->admin({"add-user", "anna@example.com", "-", "Анна"}, "пароль Анны\n").status, 0);
  // The web pages' sign-in takes the same JSON body; its Set-Cookie must carry HttpOnly,
  // SameSite=Strict and, over TLS, Secure.
  auto page_sign_in = trusting.Post("/web/login", login_body("anna@example.com", "пароль Анны").dump(), "application/json");
  ASSERT_TRUE(page_sign_in);
  ASSERT_EQ(page_sign_in->status, 200) << page_sign_in->body;
  const std::string cookie = page_sign_in->get_header_value("Set-Cookie");
  for (const char* part : {"; HttpOnly", "; SameSite=Strict", "; Secure"})
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;

  // A client that does not trust the certificate cannot talk to it.
  httplib::SSLClient wary("127.0.0.1", server->port());
  wary.enable_server_certificate_verification(true);
  // The key file contains no certificate, so verification fails and Post returns an empty result.
  wary.set_ca_cert_path(key.c_str());  // no certificate authority in it
  EXPECT_FALSE(wary.Post("/api/v1/devices/login", body.dump(), "application/json"));

  // Startup fails when the certificate file is given as the key.
  EXPECT_FALSE(korvel::testing::TestServer::start({"--tls-cert", cert.string(), "--tls-key", cert.string()}).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::server
