// The engine thread: a folder watcher on the sync folder, one cycle per turn
// while sync may run, then a sleep until something wakes it or 30 s pass.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/local_scan.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/memory.h"
#include "platform/watcher.h"

namespace korvel::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleWait = 30s;
// Lets a burst of saves finish before the cycle looks at the folder: the
// cycle starts once nothing woke the engine for kSettleQuiet, or after
// kSettle however busy the folder is. The pass leaves alone what changed
// more recently still (its quiet period, shorter than kSettleQuiet).
constexpr auto kSettleQuiet = 500ms;
constexpr auto kSettle = 1500ms;
// Freed memory kept resident between cycles. A cycle with nothing to do
// frees and takes again about the same workspace (some 14 MiB for 100,000
// files: the scan's list and the phases' indexes), so the next one reuses it
// without faulting it in; more than this — views read again, the buffers of
// transfers — goes back to the system.
constexpr size_t kReusedWorkspace = size_t{24} << 20;

// The wake-up channel: a count of empty messages. It is closed once every
// sender is gone; the watcher sends through it too but owns no sender, since
// the engine thread owns the watcher and the channel would never close.
class WakeChannel {
 public:
  enum class Waited { Woken, TimedOut, Closed };

  void send() {
    std::lock_guard lock(mu_);
    ++queued_;
    ready_.notify_one();
  }

  // Takes one message, waiting at most `limit` for it.
  Waited wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, limit, [&] { return queued_ > 0 || senders_ == 0; });
    if (queued_ > 0) {
      --queued_;
      return Waited::Woken;
    }
    return senders_ == 0 ? Waited::Closed : Waited::TimedOut;
  }

  // Takes every message already queued, without waiting.
  void drain() {
    std::lock_guard lock(mu_);
    queued_ = 0;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void remove_sender() {
    std::lock_guard lock(mu_);
    --senders_;
    ready_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  int64_t queued_ = 0;  // guarded by mu_
  int senders_ = 0;     // guarded by mu_
};

// The sending end that Shared holds; dropping it closes the channel.
class WakeSender {
 public:
  explicit WakeSender(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) { channel_->add_sender(); }
  ~WakeSender() { channel_->remove_sender(); }
  WakeSender(const WakeSender&) = delete;
  WakeSender& operator=(const WakeSender&) = delete;

  void send() const { channel_->send(); }

 private:
  std::shared_ptr<WakeChannel> channel_;
};

bool is_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

// Keeps one watcher on the sync folder, and the scans it feeds. A folder that
// is gone drops its watcher (it would watch nothing once the folder is made
// again), so a missing, new or changed folder gets a fresh start at the next
// turn; so does a folder whose watcher saw it go or move.
class WatchedFolder {
 public:
  explicit WatchedFolder(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) {}

  void keep(const std::optional<std::string>& folder) {
    if (!folder || !is_folder(*folder)) {
      drop();
      return;
    }
    if (watcher_ && watcher_->root() == std::filesystem::path(*folder) && !scans_->root_lost()) return;
    drop();
    auto started = platform::FolderWatcher::start(*folder, [channel = channel_] { channel->send(); });
    // Without a watcher the timer and the commands still drive cycles, and
    // every scan walks the whole folder.
    if (started) watcher_ = std::move(*started);
    scans_ = std::make_unique<FolderScans>(watcher_.get());
  }

  FolderScans* scans() {
    // A computer that slept may have had its disk changed meanwhile (another
    // system, a network folder): the next scans walk everything.
    const auto suspended = platform::time_suspended();
    if (scans_ && suspended - suspended_ > kSleepNoticed) scans_->walk_everything();
    suspended_ = suspended;
    return scans_.get();
  }

 private:
  static constexpr auto kSleepNoticed = 2s;

  void drop() {
    scans_.reset();
    watcher_.reset();
  }

  std::shared_ptr<WakeChannel> channel_;
  std::unique_ptr<platform::FolderWatcher> watcher_;
  std::unique_ptr<FolderScans> scans_;  // fed by watcher_, so dropped first
  std::chrono::nanoseconds suspended_ = platform::time_suspended();
};

void engine_thread(std::shared_ptr<Shared> shared, std::shared_ptr<platform::CredentialStore> credentials,
                   std::shared_ptr<WakeChannel> channel) {
  WatchedFolder watched(channel);
  for (;;) {
    const std::optional<std::string> folder = shared->personal().get_setting("folder");
    watched.keep(folder);
    if (!shared->paused && folder && shared->api_client()) {
      run_cycle(*shared, *credentials, watched.scans());
      // A pass holds the whole tree in memory; between cycles little beyond
      // what is still in use stays resident.
      platform::release_free_memory(kReusedWorkspace);
    }
    if (channel->wait_for(kIdleWait) == WakeChannel::Waited::Closed) return;
    const auto settled_by = std::chrono::steady_clock::now() + kSettle;
    for (auto left = kSettle; left > 0ms;) {
      if (channel->wait_for(std::min<std::chrono::milliseconds>(kSettleQuiet, left)) != WakeChannel::Waited::Woken)
        break;
      left = std::chrono::duration_cast<std::chrono::milliseconds>(settled_by - std::chrono::steady_clock::now());
    }
    channel->drain();
  }
}

}  // namespace

void start_engine(std::shared_ptr<Shared> shared, std::shared_ptr<platform::CredentialStore> credentials) {
  auto channel = std::make_shared<WakeChannel>();
  auto sender = std::make_shared<WakeSender>(channel);
  shared->set_waker([sender] { sender->send(); });
  std::thread(engine_thread, std::move(shared), std::move(credentials), std::move(channel)).detach();
}

}  // namespace korvel::engine
