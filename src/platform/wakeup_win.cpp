// Wakeup as an auto-reset event (Windows): a console control handler runs on
// a thread of its own, where setting an event is allowed, and the wait takes
// the event and every raise before it in one step.
#include "wakeup.h"

#include <system_error>

#include "win_support.h"

namespace quillon {

namespace win = platform::win;

Wakeup::Wakeup()
{
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
    readEnd = win::toInt(event);
}

Wakeup::~Wakeup() { ::CloseHandle(win::toHandle(readEnd)); }

void Wakeup::raise() noexcept { (void)::SetEvent(win::toHandle(readEnd)); }

bool Wakeup::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        DWORD timeout = INFINITE;
        if (deadline != steady_clock::time_point::max()) {
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            timeout = left <= 0 ? 0 : left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
        }
        const DWORD result = ::WaitForSingleObject(win::toHandle(readEnd), timeout);
        if (result == WAIT_OBJECT_0) return true;
        if (result != WAIT_TIMEOUT) return false;
        if (steady_clock::now() >= deadline) return false;
    }
}

}  // namespace quillon
