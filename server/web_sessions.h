// Sessions of the drive's web pages, kept apart from device tokens: a cookie
// names the session, a second secret (the CSRF token, handed to the page by a
// GET) must accompany every changing request, and an account whose password
// was wrong five times in a row is made to wait before the next try.
//
// Sessions live in the server's memory only: a restarted server asks the
// browser to sign in again. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::server {

class WebSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A session unused this long ends.
  static constexpr std::chrono::hours kIdleLimit{12};
  // Wrong passwords in a row before an account has to wait, the first wait,
  // and the longest (each further wrong password doubles it).
  static constexpr int kFreeTries = 5;
  static constexpr std::chrono::seconds kFirstWait{30};
  static constexpr std::chrono::seconds kLongestWait{15 * 60};

  explicit WebSessions(Clock clock = std::chrono::steady_clock::now);

  struct Opened {
    std::string cookie;  // the session's secret, for the cookie
    std::string csrf;    // the secret changing requests must carry
  };
  Opened open(int64_t user_id);
  void close(std::string_view cookie);

  struct Session {
    int64_t user_id = 0;
    std::string csrf;
  };
  // The live session the cookie names; each use keeps it alive.
  std::optional<Session> find(std::string_view cookie);

  // Sign-in throttling, per account (the e-mail without regard to case):
  // how long a try must still wait (zero: it may go ahead), and what a try
  // came to.
  std::chrono::seconds wait_before_try(std::string_view email);
  void wrong_try(std::string_view email);
  void good_try(std::string_view email);

 private:
  struct Stored {
    int64_t user_id = 0;
    std::string csrf;
    std::chrono::steady_clock::time_point used;
  };
  struct Tries {
    int wrong = 0;
    std::chrono::steady_clock::time_point until;
  };
  void forget_old(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Stored, std::less<>> sessions_;  // by the SHA-256 of the cookie
  std::map<std::string, Tries, std::less<>> tries_;       // by the lower-case e-mail
};

}  // namespace korvel::server
