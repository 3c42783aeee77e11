// Web sessions: cookies and CSRF tokens, idle expiry, and the wait after
// wrong passwords, on a clock the test moves.
#include "web_sessions.h"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

using namespace std::chrono_literals;

// The returned Clock captures this, so the FakeClock must outlive the WebSessions that uses it,
// and moving now changes every later reading at once.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  WebSessions::Clock clock() {
    return [this] { return now; };
  }
};

TEST(WebSessions, ACookieNamesItsOwnUserUntilClosedOrIdleTooLong) {
  FakeClock time;
  WebSessions sessions(time.clock());
  auto anna = sessions.open(1);
  auto boris = sessions.open(2);
  EXPECT_NE(anna.cookie, boris.cookie);
  EXPECT_NE(anna.csrf, anna.cookie);
  ASSERT_TRUE(sessions.find(anna.cookie));
  EXPECT_EQ(sessions.find(anna.cookie)->user_id, 1);
  EXPECT_EQ(sessions.find(anna.cookie)->csrf, anna.csrf);
  EXPECT_EQ(sessions.find(boris.cookie)->user_id, 2);
  EXPECT_FALSE(sessions.find(""));
  // The CSRF token is a different secret and opens no session.
  EXPECT_FALSE(sessions.find(anna.csrf));

  sessions.close(boris.cookie);
  EXPECT_FALSE(sessions.find(boris.cookie));

  // Use keeps a session alive; a long silence ends it.
  time.now += WebSessions::kIdleLimit - 1s;
  EXPECT_TRUE(sessions.find(anna.cookie));
  // Each find refreshes the last use, so two steps just short of kIdleLimit keep the session
  // alive, while one step past it ends it.
  time.now += WebSessions::kIdleLimit - 1s;
  EXPECT_TRUE(sessions.find(anna.cookie));
  time.now += WebSessions::kIdleLimit + 1s;
  EXPECT_FALSE(sessions.find(anna.cookie));
}

TEST(WebSessions, FiveWrongPasswordsInARowMakeTheAccountWaitLongerEachTime) {
  FakeClock time;
  WebSessions sessions(time.clock());
  // Four wrong tries, one short of kFreeTries, with the e-mail's case differing between calls
  // without splitting the count.
  for (int n = 1; n < WebSessions::kFreeTries; ++n) {
    sessions.wrong_try("Anna@Example.com");
    EXPECT_EQ(sessions.wait_before_try("anna@example.com"), 0s) << n;
  }
  sessions.wrong_try("anna@example.com");
  EXPECT_EQ(sessions.wait_before_try("ANNA@example.com"), WebSessions::kFirstWait);
  EXPECT_EQ(sessions.wait_before_try("boris@example.com"), 0s);

  // At exactly kFirstWait the wait is over, because until <= now counts as passed.
  time.now += WebSessions::kFirstWait;
  EXPECT_EQ(sessions.wait_before_try("anna@example.com"), 0s);
  sessions.wrong_try("anna@example.com");
  EXPECT_EQ(sessions.wait_before_try("anna@example.com"), 2 * WebSessions::kFirstWait);
  // The twenty further doublings would go far past kLongestWait, so the wait sits at its cap.
  for (int n = 0; n < 20; ++n) sessions.wrong_try("anna@example.com");
  EXPECT_EQ(sessions.wait_before_try("anna@example.com"), WebSessions::kLongestWait);

  // A good sign-in starts the count again.
  sessions.good_try("anna@example.com");
  EXPECT_EQ(sessions.wait_before_try("anna@example.com"), 0s);
  // After good_try the count restarts at one, which is below kFreeTries.
  sessions.wrong_try("anna@example.com");
  EXPECT_EQ(sessions.wait_before_try("anna@example.com"), 0s);
}

}  // namespace
}  // namespace korvel::server
