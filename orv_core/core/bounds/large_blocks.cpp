#include "orv_core/core/bounds/large_blocks.hpp"

#include <cstdlib>  // defines __GLIBC__ with glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orv::core {

void map_large_blocks() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // A fixed threshold also ends the allocator's own raising of it.
    ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
#endif
}

}  // namespace orv::core
