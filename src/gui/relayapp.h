// relayApp: the application object; creates and shows the main window, and
// owns what the window's classes share (the message box and device scanner
// seams, and the simulated boards of --simulate).
#pragma once

#include <wx/app.h>
#include <wx/timer.h>

#include <memory>

#include "guisupport.h"

class relayApp : public wxApp, public quillon::gui::AppServices {
public:
    relayApp();
    ~relayApp() override;
    bool OnInit() override;
    // Ends the simulated boards of --simulate, if any.
    int OnExit() override;

private:
    // Keeps a stop asked from outside closing the window (--simulate only).
    std::unique_ptr<wxTimer> signalPoll;
};
