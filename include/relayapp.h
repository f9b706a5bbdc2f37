// relayApp: the application object; creates and shows the main window.
#pragma once

#include <wx/app.h>

class relayApp : public wxApp {
public:
    bool OnInit() override;
    // Ends the simulated boards of --simulate, if any.
    int OnExit() override;
};
