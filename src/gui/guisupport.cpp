/*
 * Gives the window's classes replaceable message boxes and device scans, a guarded route from
 * worker threads to the GUI thread, and picture, column and icon helpers. Message and scan calls
 * first ask the application object for an installed handler and fall back to the real box or scan
 * when there is none. A posted call is checked against the link's state twice, once when queued
 * and again when it runs, under a mutex shared with the cut. Pictures pass from path look-up
 * through quiet loading to a list of drawings that becomes one bundle.
 */
#include "guisupport.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/window.h>
#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>

#include <utility>

#include "textsafety.h"
#include "quillon_icon.xpm"

namespace quillon::gui {

AppServices* Services()
{
    // A cross-cast: AppServices is a separate base beside wxApp, so the result is null when there
    // is no application or it lacks that base.
    return dynamic_cast<AppServices*>(wxApp::GetInstance());
}

int ShowMessage(const wxString& text, const wxString& title, long style)
{
    if (AppServices* services = Services(); services != nullptr && services->messages)
        return services->messages(text, title, style);
    return wxMessageBox(text, title, style, nullptr);
}

void ShowError(const wxString& text)
{
    ShowMessage(text, "Error", wxOK | wxICON_ERROR);
}

MessageHandler SetMessageHandler(MessageHandler handler)
{
    AppServices* services = Services();
    // Without services the given handler is discarded and an empty one comes back.
    return services != nullptr ? std::exchange(services->messages, std::move(handler)) : MessageHandler{};
}

wxString ShownText(const std::string& text)
{
    return wxString::FromUTF8(quillon::escapeNonUtf8(text));
}

void SetDeviceScanner(DeviceScanner scanner)
{
    if (AppServices* services = Services())
        services->scanner = std::move(scanner);
}

onlinedev ScanDevices()
{
    if (AppServices* services = Services(); services != nullptr && services->scanner)
        return services->scanner();
    return ::scanBoard();
}

std::shared_ptr<PageLink> PageLink::To(wxWindow* page)
{
    auto link = std::make_shared<PageLink>();
    // The page's handler holds the link weakly, so the binding does not extend the link's life; if
    // all owners have dropped it, lock() yields null and nothing is cut.
    std::weak_ptr<PageLink> weak = link;
    page->Bind(wxEVT_DESTROY, [weak, page](wxWindowDestroyEvent& event) {
        // Children's destruction may reach here too: only the page's own cuts.
        if (event.GetEventObject() == page)
            if (const auto l = weak.lock())
                l->Cut();
        // Lets other handlers of the destroy event run as well.
        event.Skip();
    });
    return link;
}

void PageLink::Post(std::function<void()> call)
{
    // Held until the call is queued, so a cut from another thread cannot slip between the test and
    // the queueing.
    std::lock_guard<std::mutex> guard(lock);
    if (!alive || wxTheApp == nullptr)
        return;
    // Queued on the application, which outlives every window, and tested
    // again when it runs: the page may have gone in between.
    wxTheApp->CallAfter([self = shared_from_this(), call = std::move(call)] {
        // Alive() releases the mutex before call() runs, so the call may itself post or cut
        // without deadlocking. The captured self keeps the link alive until then.
        if (self->Alive())
            call();
    });
}

void PageLink::Cut()
{
    std::lock_guard<std::mutex> guard(lock);
    alive = false;
}

bool PageLink::Alive() const
{
    std::lock_guard<std::mutex> guard(lock);
    return alive;
}

wxString FindImage(const wxString& name)
{
    if (wxFileName::FileExists(name))
        return name;
#ifdef QUILLON_DATADIR
    const wxString installed = wxFileName(wxString::FromUTF8(QUILLON_DATADIR), name).GetFullPath();
    if (wxFileName::FileExists(installed))
        return installed;
#endif
    const wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    const wxString beside = wxFileName(exe.GetPath(), name).GetFullPath();
    if (wxFileName::FileExists(beside))
        return beside;
    return name;
}

wxBitmap LoadPicture(const wxString& name)
{
    const wxString path = FindImage(name);
    // FindImage returns the bare name when nothing was found, so existence is tested again here.
    if (!wxFileName::FileExists(path))
        return wxBitmap();
    // A missing or unreadable picture must not interrupt start-up with a log box.
    wxLogNull quiet;
    wxBitmap bitmap;
    bitmap.LoadFile(path, wxBITMAP_TYPE_BMP);
    return bitmap;
}

std::vector<wxBitmap> LoadPictures(const wxString& name)
{
    std::vector<wxBitmap> pictures;
    const wxFileName base(name);
    for (const char* scale : {"", "_1_5x", "_2x"}) {
        wxFileName file(base);
        file.SetName(base.GetName() + scale);
        wxBitmap picture = LoadPicture(file.GetFullPath());
        // Only a failed 1x drawing ends the loop; a missing 1.5x one is skipped and 2x is still
        // tried.
        if (!picture.IsOk() && pictures.empty())
            break;
        if (picture.IsOk())
            pictures.push_back(picture);
    }
    return pictures;
}

wxBitmapBundle PictureBundle(const std::vector<wxBitmap>& drawn)
{
    if (drawn.empty())
        return wxBitmapBundle();
    const wxVector<wxBitmap> bitmaps(drawn.begin(), drawn.end());
    return wxBitmapBundle::FromBitmaps(bitmaps);
}

int FitColumn(wxListCtrl* list, int column, const wxString& typical, int least)
{
    wxListItem title;
    title.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(column, title);
    int w = std::max(list->GetTextExtent(title.GetText()).x, list->GetTextExtent(typical).x);
    // With texts at most 120 wide, a 16 pixel margin and least 100, the column becomes 136; with
    // texts at most 70 it becomes 100, not 86.
    for (long row = 0; row < list->GetItemCount(); ++row)
        w = std::max(w, list->GetTextExtent(list->GetItemText(row, column)).x);
    // The cell's margins, and the header's, which GTK draws wider.
    w = std::max(least, w + list->FromDIP(16));
    list->SetColumnWidth(column, w);
    return w;
}

wxString ReadmeHint()
{
#ifdef QUILLON_README_INSTALLED
    const wxString readme = wxString::FromUTF8(QUILLON_README_INSTALLED);
#else
    // The zip and the installer put it beside the program.
    const wxString readme =
        wxFileName(wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(), "README.md").GetFullPath();
#endif
    if (wxFileName::FileExists(readme))
        return "Documentation: " + readme;
    return "Documentation: the README.md that came with Quillon";
}

wxIcon AppIcon()
{
    return wxIcon(quillon_icon_xpm);
}

}  // namespace quillon::gui
