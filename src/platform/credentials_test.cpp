/*
 * Tests the credential stores against one shared contract: reading an absent entry succeeds with
 * no value, writes replace earlier values, and removing an absent entry succeeds. The memory store
 * can be told to fail with a chosen error, and its failed calls must leave its content as it was.
 * The Secret Service store is run on the session bus when one is named. It is also run against
 * three setups where no keyring can be reached: a socket path nothing listens on, no bus variable
 * at all, and a private dbus-daemon. In these, every call must answer Unavailable within ten
 * seconds.
 */
#include "platform/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/product.h"
#include "platform/test_support.h"

// Declared for posix_spawnp, which is handed the test's own environment so the spawned dbus-daemon
// runs with the same variables.
extern char** environ;

namespace korvel::platform {
namespace {

using Kind = CredentialError::Kind;
using testing::ScopedEnv;
using testing::TempDir;

// Both stores keep the same contract; the memory one always runs, the
// Secret Service one against the keyring of the test session.
void expect_round_trip(CredentialStore& store) {
  // Starts with remove so that an entry left in a shared keyring by an earlier run cannot make the
  // first read see a value.
  ASSERT_TRUE(store.remove().ok());
  // read answers a Result holding an optional: ok with nullopt means no entry, which is kept apart
  // from an error.
  auto absent = store.read();
  ASSERT_TRUE(absent.ok()) << absent.error().text;
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(store.write("first-token").ok());
  auto first = store.read();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(*first, "first-token");

  // A second write must replace the first; the text goes beyond ASCII so the bytes are checked to
  // come back unchanged.
  ASSERT_TRUE(store.write("second-token ü").ok());
  EXPECT_EQ(*store.read(), "second-token ü");

  ASSERT_TRUE(store.remove().ok());
  EXPECT_EQ(*store.read(), std::nullopt);
  EXPECT_TRUE(store.remove().ok()) << "removing an absent entry succeeds";
}

TEST(MemoryStore, RoundTrip) {
  auto store = make_memory_store();
  expect_round_trip(*store);
}

// Both error kinds are tried on the same store, and the value written before them must still be
// there once fail_with(std::nullopt) clears the injected error.
TEST(MemoryStore, ActsUnavailableOrFailedWhenTold) {
  auto store = make_memory_store();
  ASSERT_TRUE(store->write("kept").ok());
  for (Kind kind : {Kind::Unavailable, Kind::Failed}) {
    // The injected error must reach the caller with exactly this kind and this text, on read as
    // well as in the failure of write and remove.
    store->fail_with(CredentialError{kind, "нет"});
    auto read = store->read();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, kind);
    EXPECT_EQ(read.error().text, "нет");
    EXPECT_FALSE(store->write("other").ok());
    EXPECT_FALSE(store->remove().ok());
  }
  store->fail_with(std::nullopt);
  EXPECT_EQ(*store->read(), "kept") << "failed calls changed nothing";
}

TEST(SecretServiceStore, RoundTripInTheKeyring) {
  // Without a session bus there is no keyring to round-trip against, so the case is skipped rather
  // than failed.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus; run the test through scripts/with-test-session";
  // Its own account, so parallel runs of this test binary do not meet.
  auto store = make_secret_service_store(product::kCredentialService,
                                         "device-token-test-" + std::to_string(::getpid()));
  expect_round_trip(*store);
}

// Two accounts under one service name: writing a and removing b must not touch each other's entry,
// and the pid suffix keeps parallel runs apart.
TEST(SecretServiceStore, EntriesOfOtherAccountsAreApart) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus; run the test through scripts/with-test-session";
  const std::string suffix = std::to_string(::getpid());
  auto a = make_secret_service_store(product::kCredentialService, "a-" + suffix);
  auto b = make_secret_service_store(product::kCredentialService, "b-" + suffix);
  ASSERT_TRUE(a->write("for a").ok());
  // Removing b first makes it absent even if an earlier run left an entry behind.
  ASSERT_TRUE(b->remove().ok());
  EXPECT_EQ(*b->read(), std::nullopt);
  EXPECT_EQ(*a->read(), "for a");
  EXPECT_TRUE(a->remove().ok());
}

// A private session bus on which no Secret Service runs nor can be started:
// its configuration names no service folders.
class BusWithoutKeyring {
 public:
  // Delivered adds the eavesdrop rule so replies reach clients. Withheld leaves it out, so the bus
  // answers nothing and a client that waits for a reply would wait for its time-out.
  enum class Replies { Delivered, Withheld };

  explicit BusWithoutKeyring(Replies replies = Replies::Delivered) {
    // Receiving is allowed by the eavesdrop rule, as in the stock session
    // configuration; without it the bus answers nobody, not even the
    // greeting.
    const std::string policy = std::string("<allow send_destination=\"*\"/><allow own=\"*\"/>") +
                               (replies == Replies::Delivered ? "<allow eavesdrop=\"true\"/>" : "");
    // The config listens on a unix:dir address inside the temp folder, so the daemon picks its own
    // socket name there and prints the full address through --print-address.
    const auto config = dir_.path() / "bus.conf";
    testing::write_file(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" +
                            dir_.path().string() +
                            "</listen><policy context=\"default\">" + policy + "</policy></busconfig>\n");
    // When pipe fails, the constructor returns with an empty address; callers detect a failed
    // start by address() being empty.
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and --print-address=1 writes the bus
    // address to fd 1, so the parent reads it from out[0].
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The silent bus logs every reply it withholds.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string config_arg = "--config-file=" + config.string();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                               const_cast<char*>("--print-address=1"), const_cast<char*>("--nofork"), nullptr};
    // On spawn failure pid_ is set to -1 so the destructor signals nothing. Closing out[1] next
    // leaves no writer on the pipe, so the read loop ends at once with an empty address.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
  }
  // Terminates the daemon and reaps it so no stray bus or zombie outlives the case. The body runs
  // before dir_ is destroyed, so the daemon is gone before its folder is removed.
  ~BusWithoutKeyring() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  // Holds the config file and the bus socket for as long as the daemon runs.
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Every call of a store without a reachable service says Unavailable, and
// says it well before D-Bus's 25-second default time-out.
void expect_unavailable_soon(CredentialStore& store) {
  // The bound sits well under the 25-second default, so a store that waits for D-Bus's own
  // time-out fails this check.
  constexpr auto kBound = std::chrono::seconds(10);
  const auto started = std::chrono::steady_clock::now();
  // All three calls are timed together; any one of them waiting for the default time-out alone
  // would push took past ten seconds.
  auto read = store.read();
  auto write = store.write("token");
  auto remove = store.remove();
  const auto took = std::chrono::steady_clock::now() - started;
  // Asserted before error() is read, since an error exists only on failure.
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, Kind::Unavailable) << read.error().text;
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().kind, Kind::Unavailable) << write.error().text;
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(remove.error().kind, Kind::Unavailable) << remove.error().text;
  EXPECT_LT(took, kBound);
}

TEST(SecretServiceStore, UnavailableWhenNothingListensOnTheBus) {
  TempDir dir;
  // The address names a socket path inside an empty temp folder, so connecting finds nothing
  // there.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  auto store = make_secret_service_store(product::kCredentialService, product::kCredentialAccount);
  expect_unavailable_soon(*store);
}

TEST(SecretServiceStore, UnavailableWithoutAnyBus) {
  TempDir dir;
  // The bus variable is unset and XDG_RUNTIME_DIR is an empty temp folder, so no bus socket can be
  // found under the runtime folder either.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto store = make_secret_service_store(product::kCredentialService, product::kCredentialAccount);
  expect_unavailable_soon(*store);
}

TEST(SecretServiceStore, UnavailableOnABusWithoutKeyring) {
  // Runs once on a bus that answers and once on a silent one; SCOPED_TRACE tells the two apart in
  // a failure.
  for (auto replies : {BusWithoutKeyring::Replies::Delivered, BusWithoutKeyring::Replies::Withheld}) {
    SCOPED_TRACE(replies == BusWithoutKeyring::Replies::Delivered ? "answering bus" : "silent bus");
    BusWithoutKeyring private_bus(replies);
    ASSERT_FALSE(private_bus.address().empty()) << "dbus-daemon did not start";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", private_bus.address());
    auto store = make_secret_service_store(product::kCredentialService, product::kCredentialAccount);
    expect_unavailable_soon(*store);
  }
}

}  // namespace
}  // namespace korvel::platform
