// Timer slack of the calling thread (Linux prctl).
#include <sys/prctl.h>

#include "platform.h"

namespace quillon::platform {

void tightenTimerSlack() {
    // 1 ns: the smallest slack; 0 would mean "back to the default".
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace quillon::platform
