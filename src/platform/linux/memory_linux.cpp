#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace korvel::platform {

namespace {

// The process's resident memory that no file backs (heap, stacks, copied
// pages): what the allocator can hand back lies within it. Nullopt when
// the kernel's figures cannot be read.
std::optional<size_t> resident_private_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0, file_backed = 0;
  if (!(statm >> size >> resident >> file_backed) || file_backed > resident) return std::nullopt;
  return (resident - file_backed) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// glibc gives threads that allocate at the same time arenas of their own.
// malloc_trim hands back the free pages inside every arena, but the free end
// of an arena other than the main one only when a free finds it above a
// threshold that large blocks raise to tens of MiB, so the workspace a pass
// and the transfers had freed stayed resident there. In the one main arena
// malloc_trim gives back the free end too.
void use_one_memory_pool() { ::mallopt(M_ARENA_MAX, 1); }

void release_free_memory(size_t keep) {
  const struct mallinfo2 pool = ::mallinfo2();
  const size_t in_use = pool.uordblks + pool.hblkhd;
  // What is resident beyond the blocks in use is mostly what the pool holds
  // freed; the threads' stacks count too, which errs towards handing back.
  const std::optional<size_t> resident = resident_private_bytes();
  if (!resident || *resident > in_use + keep) ::malloc_trim(0);
}

}  // namespace korvel::platform
