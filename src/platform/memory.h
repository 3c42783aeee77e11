// The process's own memory.
#pragma once

namespace korvel::platform {

// Keeps the allocations of every thread in one pool, so that
// release_free_memory reaches all of what was freed. Called first in main,
// before any thread starts.
void use_one_memory_pool();

// Hands memory that was freed back to the operating system, so a program
// that lies idle between bursts of work keeps only what it still uses.
void release_free_memory();

}  // namespace korvel::platform
