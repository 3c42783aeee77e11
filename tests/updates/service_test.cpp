// UpdateService against the reference server publishing signed releases: the
// check, the download verified on arrival, installation over a stand-in
// executable at a quiet moment, and every failure with its text.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "release_site.h"
#include "platform/program.h"
#include "updates/minisign.h"
#include "updates/updates.h"

namespace korvel::updates {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::write_file;
using testing::ReleaseSite;
using testing::SignatureForm;
using testing::SigningKey;

// Stand-ins for the executable: each answers --version as a real one does.
constexpr char kOldProgram[] = "#!/bin/sh\necho Korvel 0.4.1\n";
// Install runs the downloaded file with --version and accepts only the exact line "Korvel VERSION"
// for the published version, so each text must be published under the version it prints.
constexpr char kNewProgram[] = "#!/bin/sh\necho Korvel 0.4.2\n";
constexpr char kNewerProgram[] = "#!/bin/sh\necho Korvel 0.4.3\n";

// What the hooks saw.
struct Observed {
  // Guards the vectors below and Installation::engine. The hooks lock it because install can run
  // on two threads at once, and the accessors copy under it.
  std::mutex mu;
  std::vector<UpdateState> events;
  std::vector<InstallTarget> restarts;
  std::vector<std::string> opened;
};

// A service for the site's releases, installing over a stand-in executable
// in a folder of its own, with the engine and backup state set by the test.
class Installation {
 public:
  // Writes the old program as folder/korvel and gives the service hooks that record instead of
  // acting: emit logs each state, engine_state and backup_running report what the test set,
  // open_page keeps the address, and restart keeps the target and succeeds. Only restart can be
  // taken from extra; its other hooks are dropped.
  Installation(const UpdateSource& source, UpdateHooks extra = {}) {
    executable_ = folder_.path() / "korvel";
    write_file(executable_, kOldProgram);
    ::chmod(executable_.c_str(), 0750);
    UpdateHooks hooks;
    hooks.emit = [this](const UpdateState& state) {
      std::lock_guard lock(seen.mu);
      seen.events.push_back(state);
    };
    // Read under the lock, because tests change engine between turns.
    hooks.engine_state = [this] {
      std::lock_guard lock(seen.mu);
      return engine;
    };
    hooks.backup_running = [this] { return backup_running.load(); };
    hooks.open_page = [this](const std::string& address) -> Result<void> {
      std::lock_guard lock(seen.mu);
      seen.opened.push_back(address);
      return {};
    };
    // Recording the target and answering success lets install finish as if the program had
    // restarted, and lets tests compare the executable and arguments it was given.
    hooks.restart = [this](const InstallTarget& target) -> Result<void> {
      std::lock_guard lock(seen.mu);
      seen.restarts.push_back(target);
      return {};
    };
    if (extra.restart) hooks.restart = extra.restart;
    // The service is told it runs 0.4.1, and restart must get back exactly the executable path
    // followed by --headless.
    service = std::make_unique<UpdateService>("0.4.1", source,
                                              InstallTarget{executable_, {executable_.string(), "--headless"}},
                                              std::move(hooks));
  }

  std::string program() const { return read_file(executable_); }
  mode_t mode() const {
    struct stat st {};
    ::stat(executable_.c_str(), &st);
    // Masking with 07777 keeps the permission and special bits and drops the file type, so a
    // regular file with mode 0100750 answers 0750. If stat fails, st stays zeroed and this answers
    // 0.
    return st.st_mode & 07777;
  }
  size_t restarts() {
    std::lock_guard lock(seen.mu);
    return seen.restarts.size();
  }
  std::vector<UpdateState> events() {
    std::lock_guard lock(seen.mu);
    return seen.events;
  }
  // Nothing but the executable in its folder: no temporary file left.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    // Any temporary file that install leaves beside the executable shows up here as a second name.
    for (const auto& entry : fs::directory_iterator(folder_.path())) names.push_back(entry.path().filename());
    return names;
  }
  const fs::path& executable() const { return executable_; }
  const fs::path& folder() const { return folder_.path(); }

  Observed seen;
  std::string engine = "idle";  // guarded by seen.mu
  std::atomic<bool> backup_running{false};
  std::unique_ptr<UpdateService> service;

 private:
  TempDir folder_;
  fs::path executable_;
};

// The current version is always 0.4.1, matching the service every Installation builds. The
// arguments follow UpdateState's field order: available, ready, installing, error, manual.
UpdateState state_of(std::optional<std::string> available, bool ready, bool installing, std::string error,
                     bool manual = false) {
  return UpdateState{"0.4.1", std::move(available), ready, installing, std::move(error), manual};
}

class Updates : public ::testing::Test {
 protected:
  // One site and two keys serve the whole suite. key_ is the one source() trusts; other_key_ signs
  // releases that must be refused. release() hands each object to a raw static pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto site = ReleaseSite::start();
    ASSERT_TRUE(site.ok()) << site.error();
    site_ = site->release();
    auto key = SigningKey::create();
    ASSERT_TRUE(key.ok()) << key.error();
    key_ = key->release();
    key = SigningKey::create();
    ASSERT_TRUE(key.ok()) << key.error();
    other_key_ = key->release();
  }
  static void TearDownTestSuite() {
    delete site_;
    delete key_;
    delete other_key_;
  }
  // Clears faults injected through admin and republishes 0.4.2 as kNewProgram signed by key_. Each
  // test, and each case that calls SetUp again, then starts from one valid release.
  void SetUp() override {
    site_->server().admin({"clear-faults"});
    publish("0.4.2", kNewProgram);
  }

  // A null key means key_. A failed ASSERT records the failure and returns from this helper only,
  // not from the calling test.
  static void publish(const std::string& version, const std::string& bytes, const SigningKey* key = nullptr,
                      SignatureForm form = SignatureForm::Prehashed,
                      std::optional<std::string> comment = std::nullopt) {
    auto published = site_->publish(version, bytes, key ? *key : *key_, form, std::move(comment));
    ASSERT_TRUE(published.ok()) << published.error();
  }
  // Points the service at the shared site and trusts key_, through the Base64 of its public-key
  // file.
  static UpdateSource source() { return UpdateSource{site_->base(), key_->public_key_setting()}; }

  static ReleaseSite* site_;
  static SigningKey* key_;
  static SigningKey* other_key_;
};

ReleaseSite* Updates::site_ = nullptr;
SigningKey* Updates::key_ = nullptr;
SigningKey* Updates::other_key_ = nullptr;

// A single tick checks, downloads and, at a quiet moment, installs. Engine states idle, setup,
// login, paused and offline are quiet unless a backup runs; syncing, warning and error never are.
// Either way the release stays ready, and installing turns true only when it went in.
TEST_F(Updates, ANewVersionIsInstalledOnlyAtAQuietMoment) {
  struct Case {
    const char* engine;
    bool backup_running;
    bool installs;
  };
  const Case cases[] = {
      {"idle", false, true},     {"setup", false, true},    {"login", false, true},
      {"paused", false, true},   {"offline", false, true},  {"syncing", false, false},
      {"warning", false, false}, {"error", false, false},   {"idle", true, false},
      {"paused", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + (c.backup_running ? " with a backup running" : ""));
    Installation installation(source());
    installation.engine = c.engine;
    installation.backup_running = c.backup_running;
    installation.service->tick();

    EXPECT_EQ(installation.restarts(), c.installs ? 1u : 0u);
    EXPECT_EQ(installation.program(), c.installs ? kNewProgram : kOldProgram);
    EXPECT_EQ(installation.service->state(), state_of("0.4.2", true, c.installs, ""));
    if (c.installs) continue;

    // The next turn of the loop, a minute later, finds the moment quiet.
    {
      // The engine_state hook reads engine under seen.mu, so it is changed under the same lock.
      std::lock_guard lock(installation.seen.mu);
      installation.engine = "idle";
    }
    installation.backup_running = false;
    // This second tick is not a check turn, yet it installs: a ready download is tried again on
    // each tick until the moment is quiet.
    installation.service->tick();
    EXPECT_EQ(installation.restarts(), 1u);
    EXPECT_EQ(installation.program(), kNewProgram);
  }
}

TEST_F(Updates, InstallingReplacesTheExecutableKeepingItsModeAndRestartsWithTheSameArguments) {
  // Both signature forms must verify and install. Publishing again replaces the release file, its
  // signature and the latest.json from SetUp.
  for (SignatureForm form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    publish("0.4.2", kNewProgram, key_, form);
    Installation installation(source());
    // check alone downloads and verifies, which is why ready turns true while the file on disk is
    // still old.
    installation.service->check();
    ASSERT_EQ(installation.service->state(), state_of("0.4.2", true, false, ""));
    EXPECT_EQ(installation.program(), kOldProgram) << "nothing is installed by a check";

    ASSERT_TRUE(installation.service->install().ok());
    EXPECT_EQ(installation.program(), kNewProgram);
    EXPECT_EQ(installation.mode(), 0750u);
    // Only the executable's own name remains: the downloaded file took its place and nothing
    // temporary is left.
    EXPECT_EQ(installation.folder_names(), std::vector<std::string>{"korvel"});
    ASSERT_EQ(installation.restarts(), 1u);
    EXPECT_EQ(installation.seen.restarts[0].executable, installation.executable());
    EXPECT_EQ(installation.seen.restarts[0].arguments,
              (std::vector<std::string>{installation.executable().string(), "--headless"}));
    // check emits found-but-not-ready, then ready; install emits installing before it restarts.
    EXPECT_EQ(installation.events(), (std::vector<UpdateState>{state_of("0.4.2", false, false, ""),
                                                               state_of("0.4.2", true, false, ""),
                                                               state_of("0.4.2", true, true, "")}));
  }
}

TEST_F(Updates, TwoQuickInstallCallsInstallOnce) {
  Installation installation(source());
  installation.service->check();
  ASSERT_TRUE(installation.service->state().ready);

  Result<void, std::string> first, second;
  // This thread races the main one into install. Exactly one must win. The loser finds nothing
  // pending and gets the not-downloaded text, so the pending download goes to whichever call takes
  // it first.
  std::thread other([&] { second = installation.service->install(); });
  first = installation.service->install();
  other.join();

  // Holds only when one call succeeded and the other failed.
  EXPECT_NE(first.ok(), second.ok());
  const auto& refused = first.ok() ? second : first;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Обновление ещё не скачано");
  EXPECT_EQ(installation.restarts(), 1u);
  EXPECT_EQ(installation.service->state(), state_of("0.4.2", true, true, ""));
}

TEST_F(Updates, NothingDownloadedIsNothingToInstall) {
  Installation installation(source());
  // Without a check nothing is pending: install refuses, the state stays empty and no event is
  // emitted.
  auto installed = installation.service->install();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Обновление ещё не скачано");
  EXPECT_EQ(installation.service->state(), state_of(std::nullopt, false, false, ""));
  EXPECT_TRUE(installation.events().empty());
}

// Every way a check or a download can fail, each with its text; nothing is
// then pending and the executable is untouched.
TEST_F(Updates, FailedChecksAndDownloadsLeaveNothingToInstall) {
  struct Case {
    const char* name;
    // Edits the site or this case's copy of the source after SetUp has republished the valid
    // release.
    std::function<void(UpdateSource&)> prepare;
    std::optional<std::string> available;
    std::string error;  // a prefix when it ends in the transport's own text
    bool error_is_prefix = false;
  };
  // Reads the current latest.json, applies edit and writes the whole document back through
  // write_manifest.
  auto manifest_with = [](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json manifest = site_->manifest();
    edit(manifest);
    site_->write_manifest(manifest);
  };
  // Cases that fail before a release is chosen leave available empty; those that fail while
  // downloading still name 0.4.2. Older, equal and pre-release versions of the running 0.4.1 are
  // not offered and report no error.
  const Case cases[] = {
      {"a signature of other content",
       [&](UpdateSource&) {
         // The signature is made for different bytes; then the release file is overwritten with
         // kNewProgram, so file and signature no longer match.
         publish("0.4.2", "#!/bin/sh\necho чужое\n");
         write_file(site_->folder() / "korvel-0.4.2", kNewProgram);
       },
       "0.4.2", "Не удалось скачать обновление: подпись не подходит к файлу обновления"},
      {"a signature by another key", [&](UpdateSource&) { publish("0.4.2", kNewProgram, other_key_); }, "0.4.2",
       "Не удалось скачать обновление: обновление подписано чужим ключом"},
      {"a legacy signature by another key",
       [&](UpdateSource&) { publish("0.4.2", kNewProgram, other_key_, SignatureForm::Legacy); }, "0.4.2",
       "Не удалось скачать обновление: обновление подписано чужим ключом"},
      // The signature holds, but was made for another release than the one
      // the manifest announces: an older build offered as new, another
      // platform's file, or a file signed without naming its release.
      {"a file signed for an older version",
       [&](UpdateSource&) { publish("0.4.2", kNewProgram, key_, SignatureForm::Prehashed, "korvel 0.4.0 linux-x86_64"); },
       "0.4.2", "Не удалось скачать обновление: подпись выдана не для версии 0.4.2 для linux-x86_64"},
      {"a file signed for another platform",
       [&](UpdateSource&) { publish("0.4.2", kNewProgram, key_, SignatureForm::Legacy, "korvel 0.4.2 windows-x86_64"); },
       "0.4.2", "Не удалось скачать обновление: подпись выдана не для версии 0.4.2 для linux-x86_64"},
      {"a file signed with a plain comment",
       [&](UpdateSource&) {
         // A trusted comment that does not name the release is refused even though the key and the
         // bytes are right.
         publish("0.4.2", kNewProgram, key_, SignatureForm::Prehashed, "timestamp:1765000000\tfile:korvel-0.4.2");
       },
       "0.4.2", "Не удалось скачать обновление: подпись выдана не для версии 0.4.2 для linux-x86_64"},
      {"a comment that only begins like the release's",
       [&](UpdateSource&) {
         // The trusted comment must equal the release's exactly; a longer one with the same start
         // is refused.
         publish("0.4.2", kNewProgram, key_, SignatureForm::Prehashed, "korvel 0.4.2 linux-x86_64 beta");
       },
       "0.4.2", "Не удалось скачать обновление: подпись выдана не для версии 0.4.2 для linux-x86_64"},
      {"a file changed after signing",
       [&](UpdateSource&) { write_file(site_->folder() / "korvel-0.4.2", std::string(kNewProgram) + "rm -rf ~\n"); },
       "0.4.2", "Не удалось скачать обновление: подпись не подходит к файлу обновления"},
      {"a signature that is not minisign's",
       [&](UpdateSource&) { manifest_with([](auto& m) { m["platforms"]["linux-x86_64"]["signature"] = "c2ln"; }); },
       "0.4.2", "Не удалось скачать обновление: подпись обновления повреждена"},
      {"an unreachable endpoint", [&](UpdateSource& s) { s.base = "http://127.0.0.1:1"; }, std::nullopt,
       "Не удалось проверить обновления: нет связи с сервером обновлений: ", true},
      {"an older version", [&](UpdateSource&) { publish("0.4.0", kNewProgram); }, std::nullopt, ""},
      {"the same version", [&](UpdateSource&) { publish("0.4.1", kNewProgram); }, std::nullopt, ""},
      {"a pre-release of the running version", [&](UpdateSource&) { publish("0.4.1-rc.2", kNewProgram); },
       std::nullopt, ""},
      {"a manifest without this platform",
       [&](UpdateSource&) {
         // Moves the only platform entry to windows-x86_64, so the manifest still parses but
         // offers nothing for linux-x86_64.
         manifest_with([](auto& m) {
           m["platforms"]["windows-x86_64"] = m["platforms"]["linux-x86_64"];
           m["platforms"].erase("linux-x86_64");
         });
       },
       std::nullopt, "Не удалось проверить обновления: в описании выпуска нет платформы linux-x86_64"},
      {"no manifest", [&](UpdateSource&) { fs::remove(site_->folder() / "latest.json"); }, std::nullopt,
       "Не удалось проверить обновления: сервер обновлений ответил кодом 404"},
      {"a manifest that is not JSON",
       [&](UpdateSource&) { write_file(site_->folder() / "latest.json", "<html>"); }, std::nullopt,
       "Не удалось проверить обновления: описание выпуска не читается"},
      {"a release file missing", [&](UpdateSource&) { fs::remove(site_->folder() / "korvel-0.4.2"); }, "0.4.2",
       "Не удалось скачать обновление: Download request failed with status: 404"},
      {"a download cut short", [&](UpdateSource&) { site_->server().admin({"drop", "/downloads/korvel-", "1"}); },
       "0.4.2", "Не удалось скачать обновление: нет связи с сервером обновлений: ", true},
      {"a release file over plain http elsewhere",
       [&](UpdateSource&) {
         manifest_with([](auto& m) { m["platforms"]["linux-x86_64"]["url"] = "http://example.invalid/korvel"; });
       },
       "0.4.2", "Не удалось скачать обновление: адрес файла обновления должен начинаться с https://"},
      {"a release file on the local disk",
       [&](UpdateSource&) {
         manifest_with([](auto& m) { m["platforms"]["linux-x86_64"]["url"] = "file:///bin/sh"; });
       },
       "0.4.2", "Не удалось скачать обновление: адрес файла обновления должен начинаться с https://"},
      {"an update base over plain http elsewhere",
       [&](UpdateSource& s) { s.base = "http://localhost:" + std::to_string(site_->server().port()); },
       std::nullopt, "Не удалось проверить обновления: адрес обновлений должен начинаться с https://"},
      {"an update base that only begins like this computer",
       [&](UpdateSource& s) { s.base = "http://127.0.0.1.example.ru"; }, std::nullopt,
       "Не удалось проверить обновления: адрес обновлений должен начинаться с https://"},
      {"an update base that names another host after 127.0.0.1",
       [&](UpdateSource& s) { s.base = "http://127.0.0.1:1@example.invalid"; }, std::nullopt,
       "Не удалось проверить обновления: адрес обновлений должен начинаться с https://"},
      {"a release file on another host after 127.0.0.1",
       [&](UpdateSource&) {
         manifest_with([](auto& m) {
           m["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:" + std::to_string(site_->server().port()) +
                                                   "@example.invalid/downloads/korvel-0.4.2";
         });
       },
       "0.4.2", "Не удалось скачать обновление: адрес файла обновления должен начинаться с https://"},
      {"a public key setting that is not a key", [&](UpdateSource& s) { s.public_key = "a2V5"; }, "0.4.2",
       "Не удалось скачать обновление: неверный открытый ключ обновлений"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling SetUp again restores the site, because the previous case changed its files, manifest
    // or faults. source() is taken afresh, so prepare edits only this case's copy.
    SetUp();
    UpdateSource updates_source = source();
    c.prepare(updates_source);
    Installation installation(updates_source);
    // check covers both finding and downloading, so each case ends in the state asserted below.
    installation.service->check();

    UpdateState state = installation.service->state();
    EXPECT_EQ(state.available, c.available);
    EXPECT_FALSE(state.ready);
    EXPECT_FALSE(state.installing);
    if (c.error_is_prefix)
      EXPECT_EQ(state.error.substr(0, c.error.size()), c.error) << state.error;
    else
      EXPECT_EQ(state.error, c.error);
    EXPECT_EQ(installation.events().back(), state) << "every check ends with an event";
    // Whatever failed, nothing is pending: install refuses and the executable keeps the old
    // program.
    auto installed = installation.service->install();
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Обновление ещё не скачано");
    EXPECT_EQ(installation.program(), kOldProgram);
    EXPECT_EQ(installation.restarts(), 0u);
  }
}

TEST_F(Updates, AFailedCheckKeepsWhatAnEarlierOneFound) {
  Installation installation(source());
  installation.engine = "syncing";
  // With the engine syncing, tick checks and downloads but cannot install, so the release stays
  // ready.
  installation.service->tick();
  ASSERT_EQ(installation.service->state(), state_of("0.4.2", true, false, ""));

  // Requests for latest.json now answer 503, so this check fails after the download is already
  // pending. SetUp clears the fault for later tests.
  site_->server().admin({"fail", "/downloads/latest.json", "503", "1"});
  installation.service->check();
  // A failed check adds its error but keeps available and ready from the earlier one.
  EXPECT_EQ(installation.service->state(),
            state_of("0.4.2", true, false, "Не удалось проверить обновления: сервер обновлений ответил кодом 503"));
  EXPECT_TRUE(installation.service->install().ok()) << "the earlier download is still pending";
  EXPECT_EQ(installation.program(), kNewProgram);
}

// A newer release that cannot be verified leaves the waiting one in place
// and named, so the version shown is the one installing puts in place.
TEST_F(Updates, ANewerReleaseIsNamedOnlyOnceItIsVerified) {
  Installation installation(source());
  installation.engine = "syncing";
  installation.service->tick();
  ASSERT_EQ(installation.service->state(), state_of("0.4.2", true, false, ""));

  // 0.4.3 signed by the untrusted key fails to download, and the state keeps naming the verified
  // 0.4.2.
  publish("0.4.3", kNewerProgram, other_key_);
  installation.service->check();
  EXPECT_EQ(installation.service->state(),
            state_of("0.4.2", true, false, "Не удалось скачать обновление: обновление подписано чужим ключом"));

  // Republished with key_, 0.4.3 verifies and replaces the waiting 0.4.2.
  publish("0.4.3", kNewerProgram);
  installation.service->check();
  EXPECT_EQ(installation.service->state(), state_of("0.4.3", true, false, ""));
  ASSERT_TRUE(installation.service->install().ok());
  EXPECT_EQ(installation.program(), kNewerProgram);
}

TEST_F(Updates, ChecksRunOnTheFirstTurnAndThenEverySixHoursOfTurns) {
  Installation installation(source());
  installation.engine = "syncing";
  // The first check emits the release found, then downloaded; a later one
  // finding the release already waiting emits one state and downloads nothing.
  installation.service->tick();
  EXPECT_EQ(installation.events().size(), 2u);
  // The first tick plus this loop make kTurnsPerCheck ticks, and none after the first runs a
  // check. Tick kTurnsPerCheck + 1 is the next check turn.
  for (int turn = 1; turn < UpdateService::kTurnsPerCheck; ++turn) installation.service->tick();
  EXPECT_EQ(installation.events().size(), 2u);
  installation.service->tick();
  EXPECT_EQ(installation.events().size(), 3u);
}

TEST_F(Updates, AFailedInstallationLeavesTheOldExecutableAndNothingPending) {
  // The executable's place is taken by a folder, so the rename cannot put
  // the new file there.
  Installation installation(source());
  installation.service->check();
  ASSERT_TRUE(installation.service->state().ready);
  fs::remove(installation.executable());
  fs::create_directory(installation.executable());

  auto installed = installation.service->install();
  ASSERT_FALSE(installed.ok());
  const std::string lead = "не удалось записать новую версию: ";
  // The error ends with the system's own text for the failed write, so only the lead is compared.
  EXPECT_EQ(installed.error().substr(0, lead.size()), lead) << installed.error();
  EXPECT_EQ(installation.service->state(),
            state_of("0.4.2", false, false, "Не удалось установить обновление: " + installed.error()));
  EXPECT_TRUE(fs::is_directory(installation.executable()));
  EXPECT_EQ(installation.folder_names(), std::vector<std::string>{"korvel"}) << "the new file is removed";
  EXPECT_EQ(installation.restarts(), 0u);
  // Nothing is pending after the failure, so a second install refuses as if nothing had been
  // downloaded.
  auto again = installation.service->install();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Обновление ещё не скачано");

  // The next check downloads the update again.
  installation.service->check();
  EXPECT_TRUE(installation.service->state().ready);
}

// The new executable is asked for its version under its temporary name
// before it replaces the old one: one that cannot run, hangs, fails or names
// another version leaves the old file in place and says why.
TEST_F(Updates, ANewExecutableMustAnswerWithItsVersionBeforeItReplacesTheOldOne) {
  struct Case {
    const char* name;
    std::string program;
    std::string reason;  // a prefix when it ends in the system's own text
    bool reason_is_prefix = false;
  };
  const Case cases[] = {
      {"names another version", "#!/bin/sh\necho Korvel 0.4.1\n", "новая версия называет себя не «Korvel 0.4.2»"},
      {"names the version in other words", "#!/bin/sh\necho 0.4.2\n", "новая версия называет себя не «Korvel 0.4.2»"},
      {"prints more than its version", "#!/bin/sh\necho Korvel 0.4.2\necho ready\n",
       "новая версия называет себя не «Korvel 0.4.2»"},
      {"hangs", "#!/bin/sh\necho Korvel 0.4.2\nexec sleep 60\n", "новая версия не ответила на --version за 5 с"},
      {"exits with a failure", "#!/bin/sh\necho Korvel 0.4.2\nexit 1\n", "новая версия не запускается: код выхода 1"},
      {"is killed", "#!/bin/sh\nkill -SEGV $$\n", "новая версия не запускается: её остановил сигнал 11"},
      {"is no program at all", "not a program\n", "новая версия не запускается: ", true},
  };
  // Every bad program is published and signed correctly, so check downloads and verifies it, and
  // only install's --version run rejects it. The hanging one prints the right version before
  // sleeping, so only the time limit stops it. The killed one stops itself with SIGSEGV, signal 11
  // on Linux.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.4.2", c.program);
    Installation installation(source());
    installation.service->check();
    ASSERT_TRUE(installation.service->state().ready);
    auto installed = installation.service->install();
    ASSERT_FALSE(installed.ok());
    if (c.reason_is_prefix)
      EXPECT_EQ(installed.error().substr(0, c.reason.size()), c.reason) << installed.error();
    else
      EXPECT_EQ(installed.error(), c.reason);
    // The state's error is install's reason behind the install lead, and ready turns false as
    // after any failed install.
    EXPECT_EQ(installation.service->state(),
              state_of("0.4.2", false, false, "Не удалось установить обновление: " + installed.error()));
    EXPECT_EQ(installation.program(), kOldProgram);
    EXPECT_EQ(installation.mode(), 0750u);
    EXPECT_EQ(installation.folder_names(), std::vector<std::string>{"korvel"}) << "the new file is removed";
    EXPECT_EQ(installation.restarts(), 0u);
  }
  // The right one is installed.
  publish("0.4.2", kNewProgram);
  // After the failures, the same site with the right program installs and restarts once.
  Installation installation(source());
  installation.service->check();
  ASSERT_TRUE(installation.service->install().ok());
  EXPECT_EQ(installation.program(), kNewProgram);
  EXPECT_EQ(installation.restarts(), 1u);
}

// A build without an update base or key never looks for updates, and its
// state says why from the start.
TEST_F(Updates, ABuildWithoutAnUpdateBaseOrKeyNeverChecks) {
  struct Case {
    const char* name;
    UpdateSource source;
    std::string error;
  };
  // An empty base or an empty key turns checking off, and the state reports it as an error from
  // construction on.
  const Case cases[] = {
      {"no base", UpdateSource{"", key_->public_key_setting()},
       "Проверка обновлений выключена: в этой сборке не задан адрес обновлений"},
      {"no key", UpdateSource{site_->base(), ""},
       "Проверка обновлений выключена: в этой сборке не задан ключ подписи обновлений"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation(c.source);
    EXPECT_EQ(installation.service->state(), state_of(std::nullopt, false, false, c.error));
    // Neither tick nor check reaches the server: the state is unchanged and no event is emitted.
    installation.service->tick();
    installation.service->check();
    EXPECT_EQ(installation.service->state(), state_of(std::nullopt, false, false, c.error));
    EXPECT_TRUE(installation.events().empty());
    auto installed = installation.service->install();
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Обновление ещё не скачано");
    EXPECT_EQ(installation.program(), kOldProgram);
  }
  // The same site with both set finds the release.
  Installation installation(source());
  // With both values set, the same site yields a found and downloaded release, so each case above
  // failed only for its missing value.
  installation.service->check();
  EXPECT_EQ(installation.service->state(), state_of("0.4.2", true, false, ""));
}

TEST_F(Updates, AnExecutableFolderTheUserCannotWriteMakesUpdatesManual) {
  // Installing into a folder the user cannot write makes updates manual: check only finds the
  // release, and install opens the download page instead of replacing anything.
  Installation installation(source());
  ::chmod(installation.folder().c_str(), 0555);
  // Read before taking another user's rights: the key file is this user's.
  const UpdateSource updates_source = source();
  {
    // The super-user may write anywhere; check as an ordinary user then.
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::seteuid(65534), 0);
    }
    // The service is rebuilt after the chmod, under an ordinary user's rights when running as
    // root. check and install later run with the rights given back and still act manually. These
    // hooks set only emit and open_page, so this service has no restart, engine_state or
    // backup_running hook.
    installation.service = std::make_unique<UpdateService>(
        "0.4.1", updates_source, InstallTarget{installation.executable(), {"korvel"}},
        UpdateHooks{.emit = [&](const UpdateState& s) { installation.seen.events.push_back(s); },
                    .open_page = [&](const std::string& address) -> Result<void> {
                      installation.seen.opened.push_back(address);
                      return {};
                    }});
    if (root) {
      ASSERT_EQ(::seteuid(0), 0);
    }
  }
  // Before any check there is nothing to open either: install refuses and no page is opened.
  auto early = installation.service->install();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "Обновление ещё не скачано");
  EXPECT_TRUE(installation.seen.opened.empty());

  // Found, not downloaded: the release file is not even there.
  fs::remove(site_->folder() / "korvel-0.4.2");
  // Manual mode does not download, so the missing release file causes no error: the release is
  // available, not ready, and manual is true.
  installation.service->check();
  EXPECT_EQ(installation.service->state(), state_of("0.4.2", false, false, "", true));
  // Install succeeds by opening base()/downloads/ and leaves the executable as it was.
  ASSERT_TRUE(installation.service->install().ok());
  EXPECT_EQ(installation.seen.opened, std::vector<std::string>{site_->base() + "/downloads/"});
  EXPECT_EQ(installation.program(), kOldProgram);
  ::chmod(installation.folder().c_str(), 0700);
}

TEST(UpdateSource, TheEnvironmentReplacesTheBuildSettings) {
  {
    // The build's own values, empty unless the build set them.
    ScopedEnv base("KORVEL_UPDATE_BASE", std::nullopt);
    ScopedEnv key("KORVEL_UPDATE_KEY", std::nullopt);
    UpdateSource built_in = configured_source();
    EXPECT_EQ(built_in.platform, "linux-x86_64");
    if (!built_in.base.empty()) {
      EXPECT_EQ(built_in.base.substr(0, 8), "https://");
    }
    if (!built_in.public_key.empty()) {
      EXPECT_TRUE(parse_public_key_setting(built_in.public_key).ok()) << "the built-in key is a minisign key";
    }
  }
  ScopedEnv base("KORVEL_UPDATE_BASE", "http://127.0.0.1:8080/");
  ScopedEnv key("KORVEL_UPDATE_KEY", "a2V5");
  UpdateSource replaced = configured_source();
  // The variable's trailing slash is dropped.
  EXPECT_EQ(replaced.base, "http://127.0.0.1:8080");
  // The key is taken as given and not parsed here; an invalid one only fails at download, as the
  // public-key case in the failure table shows.
  EXPECT_EQ(replaced.public_key, "a2V5");
}

}  // namespace
}  // namespace korvel::updates
