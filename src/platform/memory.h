// The process's own memory.
#pragma once

#include <cstddef>

namespace korvel::platform {

// Keeps the allocations of every thread in one pool, so that
// release_free_memory reaches all of what was freed. Called first in main,
// before any thread starts.
void use_one_memory_pool();

// Hands memory that was freed back to the operating system when more than
// `keep` bytes of it are still resident, so a program that lies idle between
// bursts of work keeps little beyond what it uses. Up to `keep` bytes stay
// for the next burst to reuse, since every page handed back costs a fault
// when it is touched again (some microseconds each in a virtual machine).
void release_free_memory(size_t keep);

}  // namespace korvel::platform
