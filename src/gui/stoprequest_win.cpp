#include "stoprequest.h"

namespace quillon::gui {

// A window program on Windows has no terminal to take Ctrl+C from; being
// ended (taskkill, logging off) reaches it as WM_CLOSE or WM_ENDSESSION,
// which wx already turns into closing the window.
std::unique_ptr<wxTimer> CloseOnStopRequest()
{
    return nullptr;
}

}  // namespace quillon::gui
