// The notifier's thread: it takes what the events say, decides with the
// marks kept in `config`, stores the new marks and sends the notices.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "notify/notify.h"
#include "platform/notifications.h"

namespace korvel::notify {
namespace {

// The marks' key is read and rewritten on each judge. The setting key, when "0", stops sending but
// not marking.
constexpr char kMarksKey[] = "notified";
constexpr char kSettingKey[] = "notifications";
// Sources turn stale while nothing happens; they are looked at this often.
constexpr auto kLookAgain = std::chrono::hours(1);

// Wall-clock seconds since 1970, the scale of SourceFacts::last_ok, so now - last_ok is an age in
// seconds.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing state or message reads as an empty string. Pending items that are not objects with a
// string "path" are skipped rather than failing the whole status.
Facts::Sync sync_facts(const nlohmann::ordered_json& status) {
  Facts::Sync sync;
  sync.state = status.value("state", "");
  sync.message = status.value("message", "");
  if (auto it = status.find("pending"); it != status.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_object() && item.contains("path") && item["path"].is_string()) {
        sync.pending.push_back(item["path"].get<std::string>());
      }
    }
  }
  return sync;
}

std::vector<SourceFacts> source_facts(store::Database& db) {
  std::vector<SourceFacts> sources;
  for (const store::BackupSource& source : db.load_backup_sources()) {
    sources.push_back({source.id, source.name, source.state, source.message, source.last_ok});
  }
  return sources;
}

}  // namespace

// Everything the event callback and the worker thread share. Both capture a raw pointer to it,
// which holds only because the destructor unlistens and joins before state_ is released.
struct Notifier::State {
  std::shared_ptr<Shared> shared;
  std::string version;
  std::unique_ptr<platform::DesktopNotifications> desktop;
  int listener = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable wake;
  std::optional<nlohmann::ordered_json> status;  // guarded by mu: the latest not yet judged
  bool backup_changed = false;                   // guarded by mu
  std::vector<std::string> conflicts;            // guarded by mu
  bool stop = false;                             // guarded by mu

  // Runs on whichever thread emits the event: it only records what came and wakes the worker. A
  // newer status replaces one not yet judged, while backup changes and conflicts accumulate.
  // Unknown events return before notify_one, so the worker is not woken for nothing.
  void on_event(const std::string& event, const nlohmann::ordered_json& payload) {
    {
      std::lock_guard lock(mu);
      if (event == "status") {
        status = payload;
      } else if (event == "backup") {
        backup_changed = true;
      } else if (event == "conflict" && payload.contains("path") && payload["path"].is_string()) {
        conflicts.push_back(payload["path"].get<std::string>());
      } else {
        return;
      }
    }
    wake.notify_one();
  }

  void send(const Notice& notice) {
    desktop->send({text::utf8_lossy(notice.title), text::utf8_lossy(notice.body), notice.tab});
  }

  void run() {
    store::Database& db = shared->personal();
    Facts first;
    first.version = version;
    first.sources = source_facts(db);
    // The first judging, before any event: version and sources are judged at start, so an update
    // or a source that turned stale while the program was not running is told at once.
    judge(db, first, {});
    for (;;) {
      Facts facts;
      std::vector<std::string> made;
      {
        std::unique_lock lock(mu);
        // `woken` is false only when the hour ran out with the predicate still false; the
        // predicate also guards against spurious wake-ups.
        const bool woken = wake.wait_for(lock, kLookAgain, [&] { return stop || status || backup_changed || !conflicts.empty(); });
        if (stop) return;
        if (status) facts.sync = sync_facts(*status);
        // The status JSON is turned into facts while mu is held, because `status` is guarded by
        // it.
        status.reset();
        // Without a wake-up an hour went by: look at the sources' age.
        if (backup_changed || !woken) facts.sources.emplace();
        backup_changed = false;
        // The swap takes every conflict collected so far and leaves the shared list empty for the
        // callback.
        made.swap(conflicts);
      }
      // The sources are loaded after the lock is released, so the event callback is not held up by
      // the database; the emplace above only marked that they should be loaded.
      if (facts.sources) facts.sources = source_facts(db);
      judge(db, facts, made);
    }
  }

  void judge(store::Database& db, Facts& facts, const std::vector<std::string>& conflicts_made) {
    facts.now = now_seconds();
    // Marks are read from the database each time; a missing or unreadable value gives empty marks,
    // as if nothing were told.
    const Marks told = Marks::from_text(db.get_setting(kMarksKey).value_or(""));
    Decision decision = decide(told, facts);
    // Written only when changed, and before the setting check, so notices withheld by the setting
    // are still marked as told.
    if (!(decision.marks == told)) db.set_setting(kMarksKey, decision.marks.to_text());
    if (db.get_setting(kSettingKey).value_or("") == "0") return;
    for (const Notice& notice : decision.notices) send(notice);
    // Conflicts are not kept in the marks: each path is told once because the swap hands it over
    // only once, and with sending off they are dropped.
    for (const std::string& path : conflicts_made) send(conflict_notice(path));
  }
};

Notifier::Notifier(std::shared_ptr<Shared> shared, std::string version,
                   std::function<void(const std::string& tab)> open_tab)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.shared = std::move(shared);
  state.version = std::move(version);
  std::function<void(const std::string&)> on_action;
  if (open_tab) on_action = std::move(open_tab);
  state.desktop = std::make_unique<platform::DesktopNotifications>(std::move(on_action));
  state.listener = state.shared->events().listen(
      [raw = state_.get()](const std::string& event, const nlohmann::ordered_json& payload) {
        raw->on_event(event, payload);
      });
  // The thread starts after listening begins; events arriving before run first waits stay in
  // State, and the predicate sees them on the first wait.
  state.thread = std::thread([raw = state_.get()] { raw->run(); });
}

Notifier::~Notifier() {
  // Unlistening first keeps the callback from reaching State after the join. `stop` is set under
  // mu so the worker cannot miss it between checking its predicate and going to sleep.
  state_->shared->events().unlisten(state_->listener);
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

}  // namespace korvel::notify
