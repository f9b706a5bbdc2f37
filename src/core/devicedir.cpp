// The per-user directory of extra device links that discovery lists after the
// machine's own ports.
#include <string>

#include "discovery.h"
#include "platform.h"

namespace quillon {

std::string userDeviceDir()
{
    const std::string dir = platform::deviceDirPath();
    if (dir.empty()) return {};
    // A directory someone else made (or a link they planted) in its place
    // is refused: their links would be offered to this user as boards.
    if (platform::preparePrivateDir(dir) != platform::PrivateDir::Ready) return {};
    return dir;
}

}  // namespace quillon
