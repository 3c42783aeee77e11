// The process's own memory.
#pragma once

namespace korvel::platform {

// Hands memory that was freed back to the operating system, so a program
// that lies idle between bursts of work keeps only what it still uses.
void release_free_memory();

}  // namespace korvel::platform
