// The board watch: which connected boards still have their device, shown in
// the board list's status column and the status bar, and reconnecting a
// board whose device came back.
#include <wx/settings.h>

#include <filesystem>
#include <system_error>

#include "boardtypes.h"
#include "controlpanel.h"
#include "guisupport.h"
#include "mainframe.h"
#include "relayrules.h"
#include "serialrelay.h"

namespace {
using Presence = ControlPanel::Presence;

wxString BoardText(Serialrelay* board, const wxString& device)
{
    const std::string_view type = quillon::screenName(board->getType());
    return wxString::Format("board %d, %s", board->getId(), wxString::FromUTF8(type.data(), type.size())) +
           (device.empty() ? wxString() : " on " + device);
}
}  // namespace

long MainFrame::RowOf(int n) const
{
    for (long row = 0; row < relaylist->GetItemCount(); ++row)
        if (RowBoard(row) == n)
            return row;
    return -1;
}

bool MainFrame::DevicePresent(Serialrelay* board)
{
    if (quillon::isHid(board->getType())) {
        // Asking is a read of the module's status; not while another
        // thread drives the module.
        if (teststarted.load() || controlpanel->BoardInRunningProgram(board->getId()))
            return controlpanel->PresenceOf(board->getId()) == Presence::Connected;
        return board->moduleAnswers();
    }
    const std::string path = board->getPort();
    // A COM name is not a path: whether it is there is not known here.
    if (path.empty() || path.front() != '/')
        return true;
    std::error_code error;
    const bool there = std::filesystem::exists(path, error);
    return there || error;
}

void MainFrame::WatchBoards()
{
    const std::vector<Serialrelay*> boards = controlpanel->GetOpenBoards();
    for (std::size_t k = 0; k < boards.size(); ++k) {
        Serialrelay* board = boards[k];
        if (!board)
            continue;
        const int n = static_cast<int>(k);
        const Presence before = controlpanel->PresenceOf(n);
        const bool there = DevicePresent(board);
        Presence now = before;
        if (!there)
            now = Presence::Gone;
        // A module whose handle answers again never went (a replugged one
        // gets a new handle: Remove and Add). A serial board's path may lead
        // to another board by now: connected again only by Reconnect.
        else if (quillon::isHid(board->getType()))
            now = Presence::Connected;
        else if (before == Presence::Gone)
            now = Presence::Back;
        if (now == before)
            continue;
        controlpanel->SetPresence(n, now);
        ShowBoardRow(n);
        const wxString which = BoardText(board, devicetexts[n]);
        if (now == Presence::Gone)
            SetStatusText("No answer from " + which + ": its device is gone");
        else if (now == Presence::Back)
            SetStatusText("The device of " + which + " is back: Reconnect on its Manual page");
        else
            SetStatusText("The module of " + which + " answers again");
    }
    ShowStatusFields();
}

void MainFrame::ShowBoardRow(int n)
{
    const long row = RowOf(n);
    if (row < 0)
        return;
    const Presence state = controlpanel->PresenceOf(n);
    const wxString text = state == Presence::Connected ? "connected"
                          : state == Presence::Gone    ? "gone: no device"
                                                       : "device back";
    if (relaylist->GetItemText(row, 5) != text) {
        relaylist->SetItem(row, 5, text);
        relaylist->SetItemTextColour(row, state == Presence::Connected
                                              ? relaylist->GetTextColour()
                                              : wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        FitBoardColumns();
    }
}

void MainFrame::ShowStatusFields()
{
    Serialrelay* open = controlpanel->ActiveBoard();
    if (open && Board(open->getId()) != open)
        open = nullptr;
    wxString page = manual == 1 ? "Manual" : test == 1 ? "Test" : "Programmer";
    if (manual == 1 || test == 1)
        page += ": " + (open ? BoardText(open, devicetexts[open->getId()]) : wxString("no board"));
    int answering = 0;
    for (Serialrelay* board : controlpanel->GetOpenBoards())
        if (board && controlpanel->PresenceOf(board->getId()) == Presence::Connected)
            ++answering;
    const wxString count = wxString::Format(answering == 1 ? "%d board connected" : "%d boards connected", answering);
    if (GetStatusBar()->GetStatusText(1) != page)
        SetStatusText(page, 1);
    if (GetStatusBar()->GetStatusText(2) != count)
        SetStatusText(count, 2);
}

void MainFrame::ReconnectBoard(int n)
{
    Serialrelay* old = Board(n);
    if (!old || controlpanel->PresenceOf(n) != Presence::Back)
        return;
    if (teststarted.load()) {
        quillon::gui::ShowError("A test is running: reconnect the board when the test has ended");
        return;
    }
    if (controlpanel->BoardInRunningProgram(n)) {
        quillon::gui::ShowError("A program is running on this board: stop it before reconnecting the board");
        return;
    }
    const relayboard type = old->getType();
    const int relays = old->getRelayNumber();
    const std::string device = old->getPort();
    const wxString devtext = devicetexts[n];
    quillon::BenchBoard entry = benchboards[n];
    // The old connection holds the device: it goes first, with what a
    // started board was last given noted for the started-board rules.
    KeepStartedState(old);
    old->closeCom();
    const std::string key = claims[n];
    claims.erase(n);
    quillon::Connection connection = ConnectAsking(type, device, relays, quillon::CountCheck::Strict);
    if (!connection) {
        claims[n] = key;
        return;
    }
    const long row = RowOf(n);
    if (row >= 0)
        relaylist->DeleteItem(row);
    devicetexts.erase(n);
    openedfrombench.erase(n);
    controlpanel->UnmapBoard(old);
    controlpanel->RmBoard(n);
    controlpanel->SetPresence(n, Presence::Connected);
    const int fresh = id;
    ListBoard(std::move(connection), devtext, std::move(entry));
    SetStatusText(wxString::Format("Board %d reconnected as board %d", n, fresh));
    if (manual == 1)
        ShowManualPage(fresh);
    else if (test == 1)
        ShowTestPage(fresh);
    ShowStatusFields();
}
