#include "orv_core/core/bounds/large_blocks.hpp"

#include <cstdlib>  // defines __GLIBC__ with glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orv::core {

void share_arenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    // A limit of one: a new thread takes an arena that exists. Its
    // thresholds keep adapting.
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

void return_free_blocks() {
#if defined(__GLIBC__)
    // The free pages inside every arena, and the main arena's top.
    ::malloc_trim(0);
#endif
}

}  // namespace orv::core
