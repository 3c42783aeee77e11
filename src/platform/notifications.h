// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
//
// This speaks the service's D-Bus interface directly instead of going
// through GNotification: that one needs a registered GApplication with a
// desktop-file id, which the headless backend has not, while the D-Bus
// interface works the same from the window and from `korvel --headless`.
//
// Sending never blocks the caller and never fails visibly: the calls go out
// from a thread of the notifier's own, and without a session bus or without
// a notification service a notification is simply dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace korvel::platform {

struct DesktopNotice {
  std::string title;
  std::string body;
  // The action the user may choose by clicking the notification (passed
  // back to `on_action`); empty: none is offered.
  std::string action;
};

class DesktopNotifications {
 public:
  // Starts the notifier's thread. `on_action` runs on that thread with a
  // notice's `action` when the user clicks the notice; it must not block.
  explicit DesktopNotifications(std::function<void(const std::string& action)> on_action);
  // Stops the thread; notices not yet sent are dropped.
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Queues one notice.
  void send(DesktopNotice notice);

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace korvel::platform
