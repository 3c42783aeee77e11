// The backup and «Сейф» in the fault tests: the scripted scenarios that run
// the device's backup of a folder and its Safe upload under the sweep's
// faults, and what must hold once the faults stop: every file of the backed
// up folder on the drive with its content (a name that is not UTF-8 kept
// distinct, or its failure reported in the source's message), and each
// file of the Safe one whole version that the user had.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scenarios.h"
#include "world.h"

namespace korvel::faults {

// "backup": a folder with files backed up once; then an edit, new files
// (two of them with names in CP1251 of the same length), a deletion, and a
// run of the backup.
Scenario backup_scenario();

// "safe": the Safe switched on and a file stored in it; then a new version
// of that file and a new file uploaded together.
Scenario safe_scenario();

// "safe_rewrite": as "safe", but the new version is large, and the file is
// rewritten in place (same size) while its parts go out.
Scenario safe_rewrite_scenario();

// Asks the device for a run of every backup source and answers the
// overview at the end of the run that follows; none when the device went
// away or no run ended in time.
std::optional<Json> run_backup(World& world);

// Once the faults stopped: runs the backup (starting the device when it is
// down) until a run ends "ok", or ends in "error" twice, then checks that
// every file of world.backup_source() is on the drive with its content and
// that the scratch folder is gone.
std::vector<std::string> settle_and_check_backup(World& world);

// What is wrong with the drive's copy of world.backup_source(), given the
// overview at the end of the last run.
std::vector<std::string> check_backup(World& world, const Json& overview);

}  // namespace korvel::faults
