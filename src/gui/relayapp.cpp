/*
 * Brings up the simulated boards if asked, opens the main window, and takes the simulation down
 * once the event loop has ended.
 */
#include "relayapp.h"

#include <cstdio>
#include <memory>
#include <string>

#include "guisupport.h"
#include "mainframe.h"
#include "simulation.h"
#include "stoprequest.h"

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
        // Comes before the window is created, so that its first device discovery already finds the
        // simulated boards.
        if (!quillon::gui::StartSimulation(error)) {
            std::fprintf(stderr, "quillon: --simulate: %s\n", error.c_str());
            // Returning false ends the program without an event loop, and OnExit is not called.
            return false;
        }
        title += " (simulated boards)";
        signalPoll = quillon::gui::CloseOnStopRequest();
    }

    // Never deleted here: wxWidgets destroys the frame itself after it closes.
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
    // Does nothing when no simulation was started.
    quillon::gui::StopSimulation();
    return wxApp::OnExit();
}
