#include "guisupport.h"

#include <algorithm>

#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>

#include <mutex>
#include <utility>

#include "quillon_icon.xpm"

namespace quillon::gui {

namespace {
MessageHandler& messageHandler()
{
    static MessageHandler handler;
    return handler;
}
DeviceScanner& deviceScanner()
{
    static DeviceScanner scanner;
    return scanner;
}
wxString& simulationNote()
{
    static wxString note;
    return note;
}
}  // namespace

int ShowMessage(const wxString& text, const wxString& title, long style)
{
    if (const MessageHandler& handler = messageHandler())
        return handler(text, title, style);
    return wxMessageBox(text, title, style, nullptr);
}

void ShowError(const wxString& text)
{
    ShowMessage(text, "Error", wxOK | wxICON_ERROR);
}

MessageHandler SetMessageHandler(MessageHandler handler)
{
    return std::exchange(messageHandler(), std::move(handler));
}

bool IsSerialDevice(const std::string& name)
{
    return !name.empty() && name.front() == '/';
}

void SetDeviceScanner(DeviceScanner scanner)
{
    deviceScanner() = std::move(scanner);
}

onlinedev ScanDevices()
{
    if (const DeviceScanner& scanner = deviceScanner())
        return scanner();
    return ::scanBoard();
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

wxBitmap LoadImage(const wxString& name)
{
    const wxString path = FindImage(name);
    if (!wxFileName::FileExists(path))
        return wxBitmap();
    // A missing or unreadable picture must not interrupt start-up with a log box.
    wxLogNull quiet;
    wxBitmap bitmap;
    bitmap.LoadFile(path, wxBITMAP_TYPE_BMP);
    return bitmap;
}

void WidenColumnToFit(wxListCtrl* list, int column, int least)
{
    list->SetColumnWidth(column, wxLIST_AUTOSIZE);
    if (list->GetColumnWidth(column) < least)
        list->SetColumnWidth(column, least);
}

int FitColumn(wxListCtrl* list, int column, const wxString& typical, int least)
{
    wxListItem title;
    title.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(column, title);
    int w = std::max(list->GetTextExtent(title.GetText()).x, list->GetTextExtent(typical).x);
    for (long row = 0; row < list->GetItemCount(); ++row)
        w = std::max(w, list->GetTextExtent(list->GetItemText(row, column)).x);
    // The cell's margins, and the header's, which GTK draws wider.
    w = std::max(least, w + list->FromDIP(16));
    list->SetColumnWidth(column, w);
    return w;
}

wxString ReadmeHint()
{
    for (const char* path : {QUILLON_README_INSTALLED, QUILLON_README_SOURCE})
        if (wxFileName::FileExists(wxString::FromUTF8(path)))
            return "Documentation: " + wxString::FromUTF8(path);
    return "Documentation: the README.md that came with Quillon";
}

wxIcon AppIcon()
{
    return wxIcon(quillon_icon_xpm);
}

void SetSimulationNote(const wxString& note)
{
    simulationNote() = note;
}

wxString SimulationNote()
{
    return simulationNote();
}

}  // namespace quillon::gui
