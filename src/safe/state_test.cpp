// The open-Safe slot: idle expiry at exactly 900 s, what moves the last use
// and what does not, and an unlock that a lock overtook.
#include <gtest/gtest.h>

#include "safe/safe.h"

namespace korvel::safe {
namespace {

using namespace std::chrono_literals;

class SafeSlot : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::steady_clock::time_point{} + 1000h};
  SafeState state_{[this] { return now_; }};
  OpenSafe open_{vault::Key::random(), 42};

  void open(const OpenSafe& safe) { ASSERT_TRUE(state_.open(safe, state_.epoch()).ok()); }
};

TEST_F(SafeSlot, StartsLockedAndOpensWithItsKeyAndRoot) {
  EXPECT_FALSE(state_.is_open());
  auto closed = state_.unlocked();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "«Сейф» закрыт");
  open(open_);
  auto copy = state_.unlocked();
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(copy->key == open_.key);
  EXPECT_EQ(copy->root_id, 42);
}

TEST_F(SafeSlot, ExactlyNineHundredSecondsIsStillInUseOneNanosecondMoreIsNot) {
  open(open_);
  now_ += 900s;
  ASSERT_TRUE(state_.unlocked().ok());
  now_ += 900s;
  ASSERT_TRUE(state_.is_open());
  now_ += 1ns;
  EXPECT_FALSE(state_.unlocked().ok());
  now_ -= 10s;  // the key is gone, not just hidden
  EXPECT_FALSE(state_.is_open());
}

TEST_F(SafeSlot, PollingNeverExtendsButTouchDoes) {
  open(open_);
  for (int i = 0; i < 9; ++i) {
    now_ += 100s;
    EXPECT_TRUE(state_.is_open());
  }
  now_ += 1s;  // 901 s since the unlock
  EXPECT_FALSE(state_.is_open());

  open(open_);
  now_ += 800s;
  state_.touch();
  now_ += 800s;
  EXPECT_TRUE(state_.unlocked().ok());
}

TEST_F(SafeSlot, LockEmptiesAndTouchDoesNotReopen) {
  open(open_);
  state_.lock();
  state_.touch();
  EXPECT_FALSE(state_.is_open());
  state_.lock();  // locking a locked Safe is fine
  EXPECT_FALSE(state_.unlocked().ok());
}

TEST_F(SafeSlot, ANewUnlockReplacesTheOpenRecord) {
  open(open_);
  OpenSafe other{vault::Key::random(), 43};
  open(other);
  auto copy = state_.unlocked();
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(copy->key == other.key);
  EXPECT_EQ(copy->root_id, 43);
}

TEST_F(SafeSlot, AnUnlockThatALockOvertookInstallsNothing) {
  open(open_);
  const auto started = state_.epoch();
  state_.lock();
  auto late = state_.open(OpenSafe{vault::Key::random(), 43}, started);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, "«Сейф» закрыт");
  EXPECT_FALSE(state_.is_open());

  // An unlock begun after the lock still opens, and a lock of a locked Safe
  // also overtakes one that is running.
  const auto after = state_.epoch();
  state_.lock();
  EXPECT_FALSE(state_.open(open_, after).ok());
  ASSERT_TRUE(state_.open(open_, state_.epoch()).ok());
  EXPECT_TRUE(state_.is_open());
}

}  // namespace
}  // namespace korvel::safe
