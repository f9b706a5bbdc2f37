#include <pthread.h>

#include "../platform.h"

namespace quillon::service::platform {

namespace {

bool setDefaultStack(std::size_t bytes)
{
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return false;
    const bool set = pthread_attr_setstacksize(&attributes, bytes) == 0 && pthread_setattr_default_np(&attributes) == 0;
    pthread_attr_destroy(&attributes);
    return set;
}

// Whether a thread can be made with the default attributes as they are now.
bool threadsStart()
{
    pthread_t probe;
    if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
    pthread_join(probe, nullptr);
    return true;
}

}  // namespace

bool setThreadStack(std::size_t bytes)
{
    // std::thread takes no attributes; glibc's default ones are what it
    // uses. Some runtimes refuse stacks that small (ThreadSanitizer wants
    // 1 MiB at least): then the default stays as it was.
    const std::size_t before = threadStack();
    if (!setDefaultStack(bytes)) return false;
    if (threadsStart()) return true;
    if (before > 0) setDefaultStack(before);
    return false;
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
