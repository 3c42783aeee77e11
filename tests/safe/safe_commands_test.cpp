// The Safe's state, unlock and browsing commands through the backend against
// the reference server.
#include <gtest/gtest.h>

#include "safe_fixture.h"
#include "vault/test_vault.h"

namespace korvel::safe::testing {
namespace {

// The passphrase every test here unlocks with. SetUp wraps the made vault's keys with it, and the
// wrong-phrase cases are variations of it.
constexpr char kPhrase[] = "длинная фраза для сейфа";

// Builds the body that set_vault stores from the six key fields of a made vault. It carries no
// root_id, so the server makes the root folder and answers that folder's id.
Json vault_json(const api::VaultKeys& keys) {
  return Json{{"salt", keys.salt},       {"iterations", keys.iterations},
              {"iv", keys.iv},           {"wrapped", keys.wrapped},
              {"recovery_iv", keys.recovery_iv}, {"recovery_wrapped", keys.recovery_wrapped}};
}

// Starts the server and makes a vault in SetUp but leaves the Safe switched off, so each test
// decides when to call switch_on and unlock.
class SafeCommands : public SafeFixture {
 protected:
  void SetUp() override {
    start();
    // The made vault supplies the key fields for switch_on and the recovery string used by the
    // recovery-key unlocks.
    made_ = vault::testing::make_vault(kPhrase);
  }
  // Keeps the root folder id that set_vault answers. Listings, paths and delete targets are
  // compared against it.
  void switch_on() { root_ = set_vault(vault_json(made_.keys)); }
  // Goes through result_of, so a refused unlock becomes a failed expectation instead of an error
  // the caller must check.
  void unlock() { result_of("safe_unlock", {{"secret", kPhrase}, {"recovery", false}}); }
  Json state() { return result_of("safe_state"); }
  // A null folderId lists the root. Tests pass root_ or a child's id to list deeper.
  Json list(Json folder = nullptr) { return result_of("safe_list", {{"folderId", folder}}); }
  // Keeps listing order, so tests can assert the order the backend sorts items in.
  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& item : listing["items"]) out.push_back(item["name"]);
    return out;
  }

  vault::testing::MadeVault made_;
  int64_t root_ = 0;
};

TEST_F(SafeCommands, SignedOutEveryCommandButLockAsksForSignIn) {
  ASSERT_TRUE(app_.call("logout").ok());
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"safe_state", Json::object()},
           {"safe_unlock", {{"secret", kPhrase}, {"recovery", false}}},
           {"safe_list", {{"folderId", nullptr}}},
           {"safe_delete", {{"nodeIds", {1}}}}}) {
    EXPECT_EQ(error_of(command, args), "Требуется вход") << command;
  }
  EXPECT_EQ(result_of("safe_lock"), Json(nullptr));
}

TEST_F(SafeCommands, ASafeThatIsNotSwitchedOnCannotBeUnlocked) {
  // With no vault stored, the state reports both flags false. The unlock refusal then points to
  // the browser as the place to switch the Safe on.
  EXPECT_EQ(state(), (Json{{"enabled", false}, {"open", false}}));
  EXPECT_EQ(error_of("safe_unlock", {{"secret", kPhrase}, {"recovery", false}}),
            "«Сейф» не включён: включите его в браузере");
}

TEST_F(SafeCommands, UnlockWithPhraseOrRecoveryKeyAndAWrongPhraseLeavesItOpen) {
  switch_on();
  EXPECT_EQ(state(), (Json{{"enabled", true}, {"open", false}}));
  // Switched on but not unlocked, listing and deleting are both refused as closed.
  EXPECT_EQ(error_of("safe_list", {{"folderId", nullptr}}), "«Сейф» закрыт");
  EXPECT_EQ(error_of("safe_delete", {{"nodeIds", {root_}}}), "«Сейф» закрыт");
  // The right phrase with one trailing space is refused, so the secret is compared exactly as
  // sent, without trimming.
  EXPECT_EQ(error_of("safe_unlock", {{"secret", std::string(kPhrase) + " "}, {"recovery", false}}), "Фраза не подходит");
  EXPECT_EQ(state()["open"], false);

  unlock();
  EXPECT_EQ(state(), (Json{{"enabled", true}, {"open", true}}));
  EXPECT_EQ(error_of("safe_unlock", {{"secret", "не та"}, {"recovery", false}}), "Фраза не подходит");
  EXPECT_EQ(error_of("safe_unlock", {{"secret", made_.recovery.substr(1)}, {"recovery", true}}),
            "Ключ восстановления не подходит");
  EXPECT_EQ(list()["root_id"], root_) << "still open with the old key";

  EXPECT_EQ(result_of("safe_lock"), Json(nullptr));
  EXPECT_EQ(error_of("safe_list", {{"folderId", nullptr}}), "«Сейф» закрыт");
  // After the lock, the recovery key alone opens the Safe again.
  result_of("safe_unlock", {{"secret", made_.recovery}, {"recovery", true}});
  EXPECT_EQ(state()["open"], true);
}

// After logout and a fresh sign-in, the Safe reports closed and refuses listing, so signing out
// drops the unlocked key.
TEST_F(SafeCommands, SignOutLocksTheSafe) {
  switch_on();
  unlock();
  ASSERT_TRUE(app_.call("logout").ok());
  sign_in();
  EXPECT_EQ(state()["open"], false);
  EXPECT_EQ(error_of("safe_list", {{"folderId", nullptr}}), "«Сейф» закрыт");
}

TEST_F(SafeCommands, AnUnlockOvertakenByALockOrASignOutLeavesTheSafeLocked) {
  switch_on();
  for (const std::string overtaker : {"safe_lock", "logout"}) {
    SCOPED_TRACE(overtaker);
    // The unlock is held once it has derived the key, before it installs it.
    gate_ = std::make_shared<Gate>();
    // The lambda captures its own copy of the shared pointer, so the seam keeps this round's gate
    // even after gate_ is replaced.
    slot().before_install = [gate = gate_] { gate->arrive_and_wait(); };
    auto unlocking = call_later("safe_unlock", {{"secret", kPhrase}, {"recovery", false}});
    // Returns once the unlock thread waits at the seam. The 120-second limit only guards against a
    // hang.
    ASSERT_TRUE(gate_->wait_for_arrivals(1, std::chrono::seconds(120)));
    ASSERT_TRUE(app_.call(overtaker).ok());
    gate_->open();
    // Blocks until the held unlock finishes after the gate opens. It must then report the Safe
    // closed instead of installing its key.
    CommandResult unlocked = unlocking.get();
    slot().before_install = nullptr;
    ASSERT_FALSE(unlocked.ok());
    EXPECT_EQ(unlocked.error(), "«Сейф» закрыт");
    // Logout left the backend signed out, and state would otherwise answer with the sign-in error.
    if (overtaker == "logout") sign_in();
    EXPECT_EQ(state()["open"], false);
    EXPECT_EQ(error_of("safe_list", {{"folderId", nullptr}}), "«Сейф» закрыт");

    unlock();
    EXPECT_EQ(state()["open"], true) << "an unlock begun after it opens the Safe";
    // Locks again so the next round starts from the same closed state.
    ASSERT_TRUE(app_.call("safe_lock").ok());
  }
}

TEST_F(SafeCommands, FoldersAreNamedOnceInAnyCaseAndListedDecryptedAndSorted) {
  switch_on();
  unlock();
  Json root = list();
  EXPECT_EQ(root["folder_id"], root_);
  EXPECT_EQ(root["path"], Json::array());
  EXPECT_EQ(root["items"], Json::array());

  EXPECT_EQ(result_of("safe_mkdir", {{"folderId", root_}, {"name", "  Отчёт  "}}), Json(nullptr));
  EXPECT_EQ(error_of("safe_mkdir", {{"folderId", root_}, {"name", "отчёт"}}), "Здесь уже есть объект с таким именем");
  // A name that is only whitespace, or one that contains a slash, is refused.
  EXPECT_EQ(error_of("safe_mkdir", {{"folderId", root_}, {"name", " \t "}}), "Недопустимое имя");
  EXPECT_EQ(error_of("safe_mkdir", {{"folderId", root_}, {"name", "a/b"}}), "Недопустимое имя");
  result_of("safe_mkdir", {{"folderId", root_}, {"name", "архив"}});
  result_of("safe_mkdir", {{"folderId", root_}, {"name", "Базы"}});

  root = list();
  // The order ignores case. By raw UTF-8 bytes, the uppercase Cyrillic letters would put "Базы"
  // and "Отчёт" before "архив".
  EXPECT_EQ(names(root), (std::vector<std::string>{"архив", "Базы", "Отчёт"}));
  for (const auto& item : root["items"]) {
    EXPECT_EQ(item["kind"], "folder");
    EXPECT_EQ(item["size"], 0);
  }
  // What the server holds is never the plain name.
  auto raw = raw_->list_folder(root_);
  ASSERT_TRUE(raw.ok());
  for (const auto& item : raw->items) EXPECT_EQ(item.name.find("Отчёт"), std::string::npos);

  const int64_t report = root["items"][2]["id"];
  // Renaming a folder to another case of its own name is allowed. A name that matches a sibling in
  // another case ("АРХИВ" against "архив") is refused.
  EXPECT_EQ(result_of("safe_rename", {{"folderId", root_}, {"nodeId", report}, {"name", "ОТЧЁТ"}}), Json(nullptr));
  EXPECT_EQ(error_of("safe_rename", {{"folderId", root_}, {"nodeId", report}, {"name", "АРХИВ"}}),
            "Здесь уже есть объект с таким именем");
  EXPECT_EQ(names(list()), (std::vector<std::string>{"архив", "Базы", "ОТЧЁТ"}));

  result_of("safe_mkdir", {{"folderId", report}, {"name", "2024"}});
  Json inner = list(report);
  const int64_t year = inner["items"][0]["id"];
  Json deeper = list(year);
  EXPECT_EQ(deeper["path"], (Json::array({Json{{"id", report}, {"name", "ОТЧЁТ"}}, Json{{"id", year}, {"name", "2024"}}})));
}

TEST_F(SafeCommands, AnUnreadableNameShowsAsEllipsisAndStillTakesItsName) {
  switch_on();
  unlock();
  // The raw client creates a folder whose name the Safe cannot decrypt. The listing shows it as an
  // ellipsis, and mkdir treats that ellipsis as a taken name.
  ASSERT_TRUE(raw_->create_folder("не зашифровано", root_).ok());
  Json root = list();
  ASSERT_EQ(root["items"].size(), 1u);
  EXPECT_EQ(root["items"][0]["name"], "\u2026");
  EXPECT_EQ(error_of("safe_mkdir", {{"folderId", root_}, {"name", "\u2026"}}), "Здесь уже есть объект с таким именем");
}

TEST_F(SafeCommands, DeleteAsksTheServerForAConfirmation) {
  switch_on();
  unlock();
  result_of("safe_mkdir", {{"folderId", root_}, {"name", "Лишнее"}});
  const int64_t id = list()["items"][0]["id"];
  // Deleting does not remove the item at once. The backend answers with a pending confirmation
  // whose id the factors are submitted against.
  Json confirmation = result_of("safe_delete", {{"nodeIds", {id}}});
  EXPECT_TRUE(confirmation.contains("id"));
  EXPECT_EQ(confirmation["state"], "pending");
  Json done = result_of("submit_factor", {{"id", confirmation["id"]}, {"factor", "password"}, {"code", kPassword}});
  // After the password factor the confirmation is not finished yet. The test expects two required
  // entries before it sends the emailed code.
  ASSERT_EQ(done["required"].size(), 2u) << done.dump();
  Json finished = result_of("submit_factor", {{"id", confirmation["id"]},
                                              {"factor", "email"},
                                              {"code", server_->admin({"last-mail-code", kEmail}).output}});
  EXPECT_EQ(finished["state"], "completed") << finished.dump();
  // Only after completion is the folder gone from the listing.
  EXPECT_EQ(list()["items"], Json::array());
}

}  // namespace
}  // namespace korvel::safe::testing
