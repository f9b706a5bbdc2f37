// Handing freed heap memory back to the system (the C runtime's heap).
#include <malloc.h>

#include "platform.h"

namespace quillon::platform {

void releaseFreeMemory() { (void)_heapmin(); }

}  // namespace quillon::platform
