#include "../platform.h"

#include <unistd.h>

#include <climits>

namespace quillon::service::platform {

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace quillon::service::platform
