// notify: tells the user through the desktop's notifications what needs
// them while the window is closed — sync stopped by the mass-change guard,
// deletions on the computer waiting for a decision, a new conflict copy, a
// backup source that failed or has not been copied for 7 days, and a new
// version of Korvel installed.
//
// Each occurrence is told once. What was told is kept in the `config` table
// (key `notified`), so neither the next event of the same state nor a
// restart tells it again; conflicts are told as the engine makes them (the
// `conflict` event). With the setting `notifications` = "0" nothing is
// sent, but what happened is still marked as told, so switching them on
// again does not bring back old news.
//
// The decision is the pure function `decide`; `Notifier` follows the events
// on a thread of its own and sends through the desktop's service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/shared.h"

namespace korvel::notify {

// The window's tabs a notice may open.
inline constexpr char kSyncTab[] = "sync";
inline constexpr char kBackupTab[] = "backup";

struct Notice {
  std::string title;
  std::string body;
  std::string tab;
  bool operator==(const Notice&) const = default;
};

// What has been told already.
struct Marks {
  bool guard = false;                  // sync stopped by the guard
  std::set<std::string> pending;       // pending deletions, by displayed path
  std::map<int64_t, std::set<std::string>> sources;  // backup source id → "failed", "warning", "stale:{last_ok}"
  std::string version;                 // the version of Korvel last seen running
  bool operator==(const Marks&) const = default;

  // The `config` value, and back; an unreadable value reads as nothing told.
  std::string to_text() const;
  static Marks from_text(const std::string& text);
};

// One backup source as the decision needs it.
struct SourceFacts {
  int64_t id = 0;
  std::string name;
  std::string state;
  std::string message;
  std::optional<int64_t> last_ok;  // seconds since 1970
};

// What is known now; a part left empty is not judged this time.
struct Facts {
  struct Sync {
    std::string state;
    std::string message;
    std::vector<std::string> pending;
  };
  std::optional<Sync> sync;
  std::optional<std::vector<SourceFacts>> sources;
  std::optional<std::string> version;
  int64_t now = 0;  // seconds since 1970
};

struct Decision {
  std::vector<Notice> notices;
  Marks marks;
};

// A source not copied for this long is told about.
inline constexpr int64_t kStaleSeconds = 7 * 24 * 3600;

// What to tell, given what was told and what is known now, and the marks
// to keep afterwards.
Decision decide(const Marks& told, const Facts& now);

// The notice of a conflict copy the engine made at `path` (displayed path).
Notice conflict_notice(const std::string& path);

// Follows the `status`, `backup` and `conflict` events of `shared` and sends
// what `decide` says through the desktop's notification service. `open_tab`
// is called (on the notifier's own thread) when the user clicks a notice;
// empty (the headless backend), notices offer no action. `version` is this
// program's. The backup sources are also looked at once an hour, since
// a source can become stale while nothing happens.
class Notifier {
 public:
  Notifier(std::shared_ptr<Shared> shared, std::string version, std::function<void(const std::string& tab)> open_tab);
  // Stops following and joins the thread.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel::notify
