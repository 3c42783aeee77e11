// A notification service of our own on the test's private session bus: it
// owns org.freedesktop.Notifications, records every Notify call and answers
// it with a new id, and can send ActionInvoked as a user's click would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::notify::testing {

struct NotifyCall {
  std::string app_name;
  std::string title;
  std::string body;
  std::vector<std::string> actions;
  uint32_t id = 0;
};

class FakeNotifications {
 public:
  // Owns the name before it returns; fails the test when it cannot.
  FakeNotifications();
  ~FakeNotifications();

  // The calls so far, after waiting up to 10 s until there are `count`.
  std::vector<NotifyCall> wait_for(std::size_t count);
  std::vector<NotifyCall> calls();
  // Sends ActionInvoked(id, "default").
  void click(uint32_t id);

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace korvel::notify::testing
