// Small services the window's classes share: the one message box function,
// the device scan seam, image look-up and the serial-device test.
#pragma once

#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/icon.h>
#include <wx/string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery.h"

class wxListCtrl;
class wxWindow;

namespace quillon::sim {
class Lab;
}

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

// Outside text (a device's name, a module's serial number) as the window
// shows it: wx's own conversion makes a name that is not UTF-8 empty, so
// what is not UTF-8 is shown escaped ("\xE9") instead. A device listed so
// does not connect, and says so.
wxString ShownText(const std::string& text);

// Device discovery as the window runs it. Defaults to scanBoard(); --simulate
// and tests add their own boards.
using DeviceScanner = std::function<onlinedev()>;
void SetDeviceScanner(DeviceScanner scanner);
onlinedev ScanDevices();

// What tests replace (the message box, the device scanner) and the simulated
// bench of --simulate: owned by the application object, which derives from
// this beside wxApp. Without such an application the window uses the real
// box and scanner and keeps no simulation.
class AppServices {
public:
    AppServices();
    virtual ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    MessageHandler messages;
    DeviceScanner scanner;
    std::unique_ptr<sim::Lab> lab;
};
// The running application's services; nullptr when it has none.
AppServices* Services();

// The way back from a worker thread to a window: Post() runs a call on the GUI
// thread, and only while the window lives and the link is not cut, so a
// worker never reaches a destroyed window. The link itself is no window: a
// worker may hold and drop it on any thread.
class PageLink : public std::enable_shared_from_this<PageLink> {
public:
    // GUI thread. The link cuts itself when `page` is destroyed.
    static std::shared_ptr<PageLink> To(wxWindow* page);
    // A link its owner cuts, before the window it posts to goes (use through
    // a shared_ptr).
    PageLink() = default;
    // Any thread.
    void Post(std::function<void()> call);
    // GUI thread: calls posted and not yet run are dropped, later ones too.
    void Cut();
    bool Alive() const;

private:
    mutable std::mutex lock;
    bool alive = true;
};

// An image file looked up in the working directory, then the installed data
// directory, then next to the executable. Returns the first path that exists,
// or the bare name when none does (the load then fails quietly).
wxString FindImage(const wxString& name);
// Not LoadImage: windows.h makes that name a macro for LoadImageW.
wxBitmap LoadPicture(const wxString& name);
// A picture ("logo.bmp") with its drawings for screens scaled to 150 % and
// 200 % ("logo_1_5x.bmp", "logo_2x.bmp"), 1x first; those that cannot be read
// are left out (none at all when the 1x one cannot be).
std::vector<wxBitmap> LoadPictures(const wxString& name);
// Those drawings as one picture for every scale; an empty one for none.
wxBitmapBundle PictureBundle(const std::vector<wxBitmap>& drawn);

// Where the operator finds the documentation, for the About box: the
// installed README (Linux: the package's documentation directory; Windows:
// the README.md beside quillon.exe), else a plain hint without a path.
wxString ReadmeHint();

// Sets a list column as wide as its title, `typical` and its cells need,
// never narrower than `least`; returns the width.
int FitColumn(wxListCtrl* list, int column, const wxString& typical, int least = 0);

// The window icon, compiled into the program.
wxIcon AppIcon();

}  // namespace quillon::gui
