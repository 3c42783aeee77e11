#include "app/desktop_notices.h"

#include <mutex>

#include "common/product.h"
#include "notify/notify.h"

namespace korvel::app {

void start_desktop_notices(const std::shared_ptr<LocalBackend>& backend, bool headless) {
  std::function<void(const std::string&)> open_tab;
  if (!headless) {
    open_tab = [weak = std::weak_ptr<LocalBackend>(backend)](const std::string& tab) {
      auto live = weak.lock();
      if (!live) return;
      live->services().shared->events().emit("open_tab", {{"tab", tab}});
      live->request_show();
    };
  }
  // One notifier for the process, like the other background threads; it
  // holds `Shared` for as long as it runs.
  static std::mutex mu;
  static std::unique_ptr<notify::Notifier> running;  // guarded by mu
  std::lock_guard lock(mu);
  running.reset();
  running = std::make_unique<notify::Notifier>(backend->services().shared, product::kVersion, std::move(open_tab));
}

}  // namespace korvel::app
