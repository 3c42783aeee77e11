// The backup thread: a pass over the sources, then a wait for a wake-up.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "backup/backup.h"

namespace korvel::backup {
namespace {

constexpr auto kWait = std::chrono::seconds(60);

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The wake-up: a message carries no data, so a counter is the whole queue.
struct WakeChannel {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;  // guarded by mu

  void send() {
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    cv.notify_one();
  }

  // Takes one message, waiting at most `limit` for it.
  void receive(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, limit, [this] { return pending > 0; })) --pending;
  }
};

// A pass; each source is judged and started at the time `now` gives then,
// so a long run ahead of it does not make its start look older.
template <typename Now>
void pass(BackupService& service, Now now) {
  // Raised before the client and the sources are read: another account's
  // sign-in from here on drops every write of the pass, so no row claims a
  // file is kept on a drive that is no longer the user's. A new sync folder
  // or a sign-out keeps the lists, and so the pass's writes.
  store::WriteFence fence(service.shared().personal(), store::WriteFence::Scope::Account);
  std::optional<api::ApiClient> client = service.shared().api_client();
  if (!client) return;
  for (const store::BackupSource& source : service.shared().personal().load_backup_sources()) {
    if (fence.broken()) return;
    int64_t at = now();
    if (is_due(source, service.is_requested(source.id), at)) run_source(service, *client, source, at);
  }
}

}  // namespace

void run_due_sources(BackupService& service, int64_t now) {
  pass(service, [now] { return now; });
}

void start_backup_thread(std::shared_ptr<BackupService> service) {
  auto channel = std::make_shared<WakeChannel>();
  service->set_waker([channel] { channel->send(); });
  std::thread([service, channel] {
    while (true) {
      pass(*service, now_seconds);
      channel->receive(kWait);
    }
  }).detach();
}

}  // namespace korvel::backup
