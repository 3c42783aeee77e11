#include "platform/memory.h"

#include <malloc.h>

namespace korvel::platform {

// glibc keeps freed blocks in its arenas (one per thread that allocated);
// malloc_trim returns their whole free pages from every arena.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace korvel::platform
