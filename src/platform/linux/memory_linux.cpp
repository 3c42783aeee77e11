#include "platform/memory.h"

#include <malloc.h>

namespace korvel::platform {

// glibc gives threads that allocate at the same time arenas of their own.
// malloc_trim hands back the free pages inside every arena, but the free end
// of an arena other than the main one only when a free finds it above a
// threshold that large blocks raise to tens of MiB, so the workspace a pass
// and the transfers had freed stayed resident there. In the one main arena
// malloc_trim gives back the free end too.
void use_one_memory_pool() { ::mallopt(M_ARENA_MAX, 1); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace korvel::platform
