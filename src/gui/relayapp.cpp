#include "relayapp.h"

#include <wx/timer.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "guisupport.h"
#include "mainframe.h"
#include "simulation.h"

namespace {
// Ctrl+C or a plain kill: close the window as if the operator had, so that
// the simulated boards and their temporary files go away. wx calls this from
// its event loop, not from the signal itself.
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

relayApp::relayApp() = default;
relayApp::~relayApp() = default;

bool relayApp::OnInit()
{
    // The program takes no options except --simulate, which starts simulated
    // boards in place of hardware; anything else is ignored.
    bool simulate = false;
    for (int i = 1; i < argc; ++i)
        if (argv[i] == "--simulate")
            simulate = true;

    wxString title = "Quillon";
    if (simulate) {
        std::string error;
        if (!quillon::gui::StartSimulation(error)) {
            std::fprintf(stderr, "quillon: --simulate: %s\n", error.c_str());
            return false;
        }
        title += " (simulated boards)";
        SetSignalHandler(SIGINT, closeOnSignal);
        SetSignalHandler(SIGTERM, closeOnSignal);
        signalPoll = std::make_unique<SignalPoll>();
        signalPoll->Start(200);
    }

    auto* frame = new MainFrame(title);
    frame->SetIcon(quillon::gui::AppIcon());
    frame->SetClientSize(800, 600);
    frame->Centre(wxBOTH);
    frame->Show(true);
    return true;
}

int relayApp::OnExit()
{
    signalPoll.reset();
    quillon::gui::StopSimulation();
    return wxApp::OnExit();
}
