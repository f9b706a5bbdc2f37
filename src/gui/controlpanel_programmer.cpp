// Programmer page: load a relay program, map its board programs to connected
// boards, start and stop it. (Filled in by its own work item.)
#include "controlpanel.h"

void ControlPanel::CreateProgrammerlayout()
{
    CleanAfterProgrammer();
}

void ControlPanel::CreateProgrammerControls() {}

void ControlPanel::CleanAfterProgrammer() {}

void ControlPanel::OnbrowseButton(wxCommandEvent&) {}
void ControlPanel::OnloadButton(wxCommandEvent&) {}
void ControlPanel::OnaddButton(wxCommandEvent&) {}
void ControlPanel::OnclearButton(wxCommandEvent&) {}
void ControlPanel::OnstartButton(wxCommandEvent&) {}
void ControlPanel::OnstopButton(wxCommandEvent&) {}
void ControlPanel::OnblankButton(wxCommandEvent&) {}
