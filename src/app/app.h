// Start-up of the backend and the single-instance rule.
//
// `start_backend` runs the start-up routine once: the data directory, both
// databases, the settings, the device token from the credential store, the
// shared state with its first status, the backup scratch folder cleared, the
// background threads, and the local command socket in the user's runtime
// directory (the socket is also the lock that keeps a second Korvel off the
// same data directory). It fails with the cause as a Russian text; the caller
// ends the program with "запуск Korvel: " and that text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/backend.h"
#include "common/result.h"

namespace korvel::app {

// What a quit request from another start (korvel --quit) does.
enum class QuitRequests { Refused, EndProcess };

struct StartOptions {
  // Without a window: no GTK, the show-window request is ignored.
  bool headless = false;
  // EndProcess: the request sends this process SIGTERM, which the headless
  // backend waits for and the window handles like its "Выйти из программы".
  QuitRequests quit_requests = QuitRequests::Refused;
  // The executable an update replaces and starts again with this process's
  // arguments; none: the one this process runs.
  std::optional<std::filesystem::path> program;
};

enum class StartError { AlreadyRunning, Failed };

struct StartFailure {
  StartError kind = StartError::Failed;
  std::string text;  // the cause, for "запуск Korvel: " + text
};

// Starts the backend, or fails with AlreadyRunning after asking the running
// Korvel to show its window.
Result<std::shared_ptr<Backend>, StartFailure> start_backend(const StartOptions& options);

// Runs `korvel --headless`. The backend needs none of the window's
// libraries, so when the program built without them (kHeadlessProgram) lies
// beside this executable, it takes this process's place with the same
// arguments and keeps them out of memory; otherwise the backend runs here.
// Returns the process exit code.
int run_headless();

// Starts the backend in this process and serves the local socket until the
// process is ended; `program` as in StartOptions. Returns the exit code.
int run_headless_here(std::optional<std::filesystem::path> program);

// The file name of the program without the window's libraries. It carries
// the version, so a program updated in place never hands over to a stale
// one of another version (it then runs the backend itself).
extern const char kHeadlessProgram[];

// Runs `korvel --quit`: asks the Korvel running on this user's data folder
// to end and waits until its socket closes. Returns the process exit code:
// 0 when it ended or none was running ("Korvel не запущен" on stderr), 1
// when it could not be asked.
int run_quit();

}  // namespace korvel::app
