// Serial speeds without a Bxxx constant, through the termios2 interface. Kept
// apart from serialib_unix.cpp: the kernel's termios2 header and the C
// library's <termios.h> cannot be included together.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "platform.h"

namespace quillon::platform {

bool setCustomSpeed(int fd, unsigned int bauds)
{
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = bauds;
    settings.c_ospeed = bauds;
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace quillon::platform
