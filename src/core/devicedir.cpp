// The per-user directory of extra device links that discovery lists after the
// machine's own ports.
#include <cstdlib>
#include <string>

#include "discovery.h"
#include "platform.h"

namespace quillon {

std::string userDeviceDir()
{
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        dir = std::string(runtime) + "/quillon-sim";
    } else {
        dir = "/tmp/quillon-sim-" + std::to_string(platform::currentUserId());
    }
    // A directory someone else made (or a link they planted) in its place
    // is refused: their links would be offered to this user as boards.
    if (platform::preparePrivateDir(dir) != platform::PrivateDir::Ready) return {};
    return dir;
}

}  // namespace quillon
