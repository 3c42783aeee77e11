// What must hold once the faults stop: no version lost, both sides the same
// tree outside the pending items, `entries` in agreement with the disk and
// the drive, nothing left in ".korvel", and the status «Всё
// синхронизировано» once nothing is pending.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "world.h"

namespace korvel::faults {

// Every content either side wrote, and what the side that saw it later did
// with it. Contents are unique (each carries who wrote it and when), so a
// content is found by its digest wherever it went: under its name, under a
// new name, as a conflict copy, in the trash.
class Ledger {
 public:
  // A new content of about `size` bytes, unique in this run; not yet known
  // until wrote() registers it.
  std::string make(const std::string& origin, size_t size, uint64_t noise);
  // One side wrote `text`; it must now survive on both sides.
  void wrote(const std::string& text, const std::string& origin);
  // The side that saw `digest` replaced it with a newer content, or the user
  // deleted it on the drive with the codes: it may be gone everywhere.
  void replaced(const std::string& digest);
  // The user deleted it on this computer: it stays on the drive if it got
  // there (`on_drive`), it need not stay on the disk.
  void deleted_locally(const std::string& digest, bool on_drive);
  // The second device deleted it on the drive: gone from the drive, and on
  // the disk either gone or in the trash.
  void deleted_on_drive(const std::string& digest);
  // It lay on the computer under what the second device deleted on the
  // drive, and the device sent it while the deletion was being confirmed:
  // the deletion may have taken it, so it need not stay on the drive, and on
  // the computer it may be in the trash instead.
  void deleted_on_drive_if_sent(const std::string& digest);
  // The second device gave it a name this computer never syncs before it
  // got here: it stays on the drive, it need not reach the disk.
  void hidden_on_drive(const std::string& digest);
  // replaced() for every content whose origin begins with `prefix`.
  void replaced_by_origin(const std::string& prefix);
  // The user settled a conflict of `path` without it: on the computer the
  // trash counts, and on the drive it must stay among the versions of the
  // file at `path` (which set_aside() lists for the scenario to check).
  void kept_as_version(const std::string& digest, const std::string& path);
  const std::map<std::string, std::string>& set_aside() const { return set_aside_; }

  bool known(const std::string& digest) const { return contents_.count(digest) > 0; }

  // Contents that are missing where they must be, as readable lines (which
  // say when the content is in the trash instead). `server` is everything
  // the drive holds; a content in `held_here` (kept on the computer in a
  // company folder the device may not change) need not reach it.
  std::vector<std::string> lost(const Tree& local, const Tree& server, const Tree& trash = {},
                                const std::set<std::string>& held_here = {}) const;

 private:
  struct Content {
    std::string origin;
    bool need_local = true;
    bool need_drive = true;
    bool trash_will_do = false;  // on the computer, the trash counts too
  };
  std::map<std::string, Content> contents_;  // by digest
  std::map<std::string, std::string> set_aside_;  // digest → path
  uint64_t serial_ = 0;
};

// The displayed paths of the status's pending list.
std::set<std::string> pending_paths(const Json& status);

// Everything wrong with the world as it stands, given the last status; empty
// when every invariant holds. The device must have ended a cycle "idle".
std::vector<std::string> check_world(World& world, const Ledger& ledger, const Json& status);

// Ends every fault, starts the device if it is down, lifts a pause or a
// mass-change warning, and runs cycles until one ends "idle" with both
// sides in step and the records matching them (at most `max_cycles`; sides
// in step at the last cycle count as converged even when the records do
// not match, which check_world then reports). Answers that cycle's status,
// or the last one seen with `converged` false.
struct Convergence {
  bool converged = false;
  int cycles = 0;
  Json status;
};
Convergence converge(World& world, int max_cycles = 6);

// converge(), the invariants, then every pending item resolved (brought
// back when `restore`, else deleted on the drive with the codes; `ledger`
// learns what that deletes), converge() again and the invariants with
// «Всё синхронизировано». Answers every problem found.
std::vector<std::string> settle_and_check(World& world, Ledger& ledger, bool restore);

// Deletes the displayed paths on the drive through the device's commands
// with the password and the mailed code, as the user does; the error text
// when it did not complete.
std::optional<std::string> delete_on_drive_with_codes(World& world, const std::vector<std::string>& paths);

}  // namespace korvel::faults
