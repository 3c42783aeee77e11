// The lock probe shared by is_file_busy and SourceFile.
#pragma once

namespace korvel::platform {

// True when another open file of the same file holds a record lock that
// conflicts with a whole-file write lock (F_OFD_GETLK), or a flock lock (a
// non-blocking exclusive flock taken on `fd` and released at once).
bool locked_elsewhere(int fd);

}  // namespace korvel::platform
