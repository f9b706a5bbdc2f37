#include <pthread.h>

#include "../platform.h"

namespace quillon::service::platform {

bool setThreadStack(std::size_t bytes)
{
    // std::thread takes no attributes; glibc's default ones are what it uses.
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return false;
    const bool set = pthread_attr_setstacksize(&attributes, bytes) == 0 && pthread_setattr_default_np(&attributes) == 0;
    pthread_attr_destroy(&attributes);
    return set;
}

std::size_t threadStack()
{
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return 0;
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
}

}  // namespace quillon::service::platform
