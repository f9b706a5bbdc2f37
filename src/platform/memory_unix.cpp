// Handing freed heap memory back to the system (glibc's malloc_trim).
#include <cstdlib>  // defines __GLIBC__ on glibc systems
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform.h"

namespace quillon::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
    // Every arena, not only the calling thread's: a program loaded on a
    // worker thread was parsed in that thread's arena.
    (void)malloc_trim(0);
#endif
}

}  // namespace quillon::platform
