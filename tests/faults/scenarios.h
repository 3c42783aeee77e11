// Scripted scenarios and the fault sweep over them. Each scenario is run
// once to count the requests the device sends, the file operations it makes
// and the database commits it writes while it syncs the scenario's changes;
// then once per N with the N-th request answered with an error, once per N
// with the N-th request carried out but its answer cut off, once per N with
// the device killed just before its N-th file operation, once per N with
// it killed just before its N-th commit (between a change on the disk and
// its record), and once per N with it killed while the answer to its N-th
// request is held back. Every run must converge with nothing lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::faults {

class World;
class Ledger;

struct Scenario {
  std::string name;
  // Brings a fresh world to the scenario's start; the device is stopped at
  // the end (a synced start runs it until both sides agree).
  std::function<void(World&, Ledger&)> prepare;
  // The changes the device is to sync, made while it is stopped.
  std::function<void(World&, Ledger&)> act;
  // What the user does once the device has run a cycle on them (may be
  // empty); it runs only while the device is up.
  std::function<void(World&, Ledger&)> drive;
  // How the pending items left at the end are resolved.
  bool restore_at_end = true;
  // The device's part when it is not a sync of the changes: runs once the
  // device was started (it may be gone already). Empty: its first cycle and
  // one more, the user's part, and a cycle after it.
  std::function<void(World&, Ledger&)> phase;
  // What else must hold once the faults stop, after the sync's invariants:
  // the problems found. It may start the device and run it.
  std::function<std::vector<std::string>(World&, Ledger&)> check;
};

// The scenarios by name: "upload_first", "download_first", "both_first",
// "move", "conflict", "conflict_settle", "confirmed_delete", "guard",
// "company", "left_out", "backup", "safe", "safe_rewrite".
const std::vector<Scenario>& scenarios();
const Scenario* find_scenario(const std::string& name);

enum class FaultKind { Fail, Drop, Kill, Commit, Hang };
const char* fault_kind_name(FaultKind kind);
bool parse_fault_kind(const std::string& text, FaultKind* kind);

struct Counts {
  uint64_t requests = 0;
  uint64_t file_ops = 0;
  uint64_t commits = 0;
  std::vector<std::string> problems;  // of the fault-free run itself
};

// The fault-free run: what the scenario costs, and whether it holds at all.
Counts count_scenario(const Scenario& scenario);

// One run with a fault at position `n` (1-based); the problems found, each
// line naming the scenario, the fault and the position.
std::vector<std::string> run_with_fault(const Scenario& scenario, FaultKind kind, uint64_t n);

// Positions 1..total, or at most `limit` of them spread evenly (the first
// and the last included) when there are more.
std::vector<uint64_t> sweep_positions(uint64_t total, uint64_t limit);

}  // namespace korvel::faults
