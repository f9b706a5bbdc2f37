#include "stoprequest.h"

#include <wx/app.h>
#include <wx/window.h>

#include <csignal>

namespace quillon::gui {
namespace {
// wx calls this from its event loop, not from the signal itself.
void closeOnSignal(int)
{
    if (wxWindow* top = wxTheApp->GetTopWindow())
        top->Close(true);
    else
        wxTheApp->ExitMainLoop();
}

// wx notes a signal at once but acts on it only when its loop next wakes up;
// on an idle window that may be never, so this wakes it a few times a second.
class SignalPoll : public wxTimer {
public:
    void Notify() override {}
};
}  // namespace

std::unique_ptr<wxTimer> CloseOnStopRequest()
{
    wxTheApp->SetSignalHandler(SIGINT, closeOnSignal);
    wxTheApp->SetSignalHandler(SIGTERM, closeOnSignal);
    auto poll = std::make_unique<SignalPoll>();
    poll->Start(200);
    return poll;
}

}  // namespace quillon::gui
