// A stop asked of the window from outside it (Ctrl+C in the terminal that
// started it, a plain kill) closes the window as the operator would, so the
// simulated boards and their temporary files go away.
#pragma once

#include <wx/timer.h>

#include <memory>

namespace quillon::gui {

// Arranges that from now on; what it returns (possibly nothing) keeps the
// arrangement working while it lives.
std::unique_ptr<wxTimer> CloseOnStopRequest();

}  // namespace quillon::gui
