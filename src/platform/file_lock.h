// Whether another program is using a file right now, for copying files that
// may be open (a database of another program, say).
#pragma once

#include <filesystem>

namespace korvel::platform {

// True when some other open file holds a lock on `path` that conflicts with
// an exclusive lock over the whole file:
//  - a POSIX record lock (fcntl F_SETLK) or open-file-description lock
//    (F_OFD_SETLK), read or write, on any part of the file, held through
//    another open file; this is what F_OFD_GETLK for a whole-file write lock
//    reports;
//  - a flock() lock, shared or exclusive, held through another open file; it
//    is probed by taking flock(LOCK_EX | LOCK_NB) for a moment on our own
//    read-only descriptor and releasing it at once.
// A file that is merely open elsewhere without a lock is not busy (Linux has
// no sharing modes). False when the file cannot be opened for reading.
// The probe opens and closes the file, which drops every POSIX record lock
// this process holds on it: never probe a file this process locks itself
// (its own SQLite databases).
bool is_file_busy(const std::filesystem::path& path);

}  // namespace korvel::platform
