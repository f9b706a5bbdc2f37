// Small services the window's classes share: the one message box function,
// the device scan seam, image look-up and the serial-device test.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/string.h>

#include <functional>
#include <string>

#include "discovery.h"

class wxListCtrl;

namespace quillon::gui {

// Every message box of the window goes through here: modal, no parent.
// Returns what the box returned (wxOK for an OK box).
int ShowMessage(const wxString& text, const wxString& title, long style);
// "Error" title, OK button, error icon.
void ShowError(const wxString& text);

// Tests replace the box with a recorder. An empty handler restores the real
// box. Returns the handler it replaces.
using MessageHandler = std::function<int(const wxString& text, const wxString& title, long style)>;
MessageHandler SetMessageHandler(MessageHandler handler);

// A serial device is named by its device path; HID module names are
// "<serial>_<index>". The one place that tells them apart.
bool IsSerialDevice(const std::string& name);

// Device discovery as the window runs it. Defaults to scanBoard(); --simulate
// and tests add their own boards.
using DeviceScanner = std::function<onlinedev()>;
void SetDeviceScanner(DeviceScanner scanner);
onlinedev ScanDevices();

// An image file looked up in the working directory, then the installed data
// directory, then next to the executable. Returns the first path that exists,
// or the bare name when none does (the load then fails quietly).
wxString FindImage(const wxString& name);
wxBitmap LoadImage(const wxString& name);

// Widens a list column to its longest text, never below `least` (its
// designed width): Linux device paths and GTK's font do not fit the narrow
// columns designed for "COM3".
void WidenColumnToFit(wxListCtrl* list, int column, int least);

// Where the operator finds the documentation, for the About box: the
// installed README, else the source tree's one (a program run from its build
// tree), else a plain hint without a path.
wxString ReadmeHint();

// Sets a list column as wide as its title, `typical` and its cells need,
// never narrower than `least`; returns the width.
int FitColumn(wxListCtrl* list, int column, const wxString& typical, int least = 0);

// The window icon, compiled into the program.
wxIcon AppIcon();

// Shown in the title while simulated boards are in use; empty otherwise.
void SetSimulationNote(const wxString& note);
wxString SimulationNote();

}  // namespace quillon::gui
