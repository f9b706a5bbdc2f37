// The main window: layout, and the handlers that connect, list and remove
// boards and switch the control panel's page.
#include "mainframe.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/gbsizer.h>
#include <wx/menu.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <algorithm>

#include "accessible.h"
#include "boardtypes.h"
#include "connect.h"
#include "controlpanel.h"
#include "guisupport.h"
#include "relayrules.h"
#include "serialrelay.h"

// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_BUTTON(addbuttonId, MainFrame::OnAdd)
    EVT_BUTTON(clearbuttonId, MainFrame::OnClear)
    EVT_BUTTON(manualmodebuttonId, MainFrame::OnManualMode)
    EVT_BUTTON(testmodebuttonId, MainFrame::OnTestMode)
    EVT_BUTTON(progammermodebuttonId, MainFrame::OnProgrammerMode)
    EVT_BUTTON(logobuttonId, MainFrame::OnLogo)
    EVT_BUTTON(refreshbuttonId, MainFrame::OnRefresh)
    EVT_LIST_ITEM_ACTIVATED(listctrlid, MainFrame::DoubleClickItem)
    EVT_LIST_ITEM_SELECTED(listctrlid, MainFrame::OnItemSelected)
    EVT_CLOSE(MainFrame::OnClose)
    EVT_MENU(wxID_OPEN, MainFrame::OnOpenBench)
    EVT_MENU(wxID_SAVE, MainFrame::OnSaveBench)
    EVT_MENU(wxID_EXIT, MainFrame::OnQuit)
    EVT_MENU(wxID_ABOUT, MainFrame::OnLogo)
wxEND_EVENT_TABLE()
// clang-format on

namespace {
const char* const kConnectFailed =
    "Fail to Connect: Check hardware or Select the good device.\nIf ALDER-BOARD, try a power RESET !";
const char* const kAskPowerCycled =
    "This ALDER-BOARD did not answer before, and is not asked again on its own: a started board "
    "takes the question as its relay state and switches relays.\n\n"
    "Was it powered off and on since? Yes asks it once more.";
const wxColour kPanelColour(100, 100, 100, 255);
// The order of the type choice box.
constexpr relayboard kTypeChoices[] = {ALDERBOARD, CEDARBOARD, BIRCHBOARD, DOGWOODBOARD};

wxString ScreenName(relayboard type)
{
    const std::string_view name = quillon::screenName(type);
    return wxString::FromUTF8(name.data(), name.size());
}

// The spec'd message box of each reason a board does not connect.
wxString ConnectMessage(quillon::ConnectError error)
{
    using quillon::ConnectError;
    switch (error) {
    case ConnectError::AlreadyClaimed:
        return "Board already connected";
    case ConnectError::NoBoardType:
        return "Please select a board";
    case ConnectError::RelayCountNeeded:
        return "Please select a valid relaynumber";
    case ConnectError::WrongDeviceKind:
    case ConnectError::NoSuchModule:
        return "Please select a valid usb device";
    case ConnectError::NoSuchDevice:
    case ConnectError::NotSerialDevice:
    case ConnectError::DeviceBusy:
    case ConnectError::NoAnswer:
    case ConnectError::RelayCountMissing:
    case ConnectError::RelayCountContradicted:
    case ConnectError::NeedsPowerCycle:
    case ConnectError::RecordUnreadable:
    case ConnectError::RecordNotKept:
    case ConnectError::NodeChanged:
    case ConnectError::None:
        break;
    }
    return kConnectFailed;
}
}  // namespace

MainFrame::MainFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE)
{
    CreateMenus();
    // Where File > Open and Save say what they did; beside it the page and
    // its board, and how many boards answer.
    CreateStatusBar(3);
    const int widths[3] = {-3, -2, -1};
    GetStatusBar()->SetStatusWidths(3, widths);
    CreatePanels();
    CreateControls();
    controlpanel->SetReconnect([this](int n) { ReconnectBoard(n); });
    controlpanel->SetStatusSink([this](const wxString& text) { SetStatusText(text); });
    boardwatch.SetOwner(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { WatchBoards(); }, boardwatch.GetId());
    boardwatch.Start(500);
    ShowStatusFields();
    FitToWorkArea(wxDisplay(static_cast<const wxWindow*>(this)).GetClientArea());
}

void MainFrame::FitToWorkArea(const wxRect& area)
{
    wxSize need = GetMinSize().IsFullySpecified() ? GetMinSize() : GetSize();
    // GTK gives the menu bar its height only once the frame is on screen, so
    // the layout's size does not count it yet; the screen must hold it too.
    if (GetMenuBar())
        need.y += GetMenuBar()->GetBestSize().y;
    if (need.x <= area.width && need.y <= area.height)
        return;
    auto* scrolled = dynamic_cast<wxScrolled<wxPanel>*>(mainpanel);
    if (!scrolled)
        return;
    // The panels keep the size their layout needs and scroll inside the
    // window; the window no longer asks for more than the screen has.
    scrolled->SetScrollRate(FromDIP(10), FromDIP(10));
    const wxSize fit(std::min(need.x, area.width), std::min(need.y, area.height));
    mainpanel->SetMinSize(wxSize(1, 1));
    SetMinSize(fit);
    SetSize(wxRect(area.GetPosition(), fit));
    Layout();
    scrolled->FitInside();
}

void MainFrame::CreatePanels()
{
    const int margin = FromDIP(10);
    // Scrolls only on a screen too small for the layout (FitToWorkArea).
    mainpanel = new wxScrolled<wxPanel>(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                        wxTAB_TRAVERSAL | wxNO_BORDER | wxHSCROLL | wxVSCROLL);
    SetBackgroundColour(mainpanel->GetBackgroundColour());

    auto* grid = new wxGridBagSizer(margin, margin);
    menupanel = new wxPanel(mainpanel, wxID_ANY, wxDefaultPosition, wxSize(75, 75));
    managerpanel = new wxPanel(mainpanel, wxID_ANY, wxDefaultPosition, wxSize(75, 75));
    relaypanel = new wxPanel(mainpanel, wxID_ANY, wxDefaultPosition, wxSize(75, 75));
    for (wxPanel* p : {menupanel, managerpanel, relaypanel})
        p->SetBackgroundColour(kPanelColour);
    controlpanel = new ControlPanel(mainpanel, wxID_ANY, wxDefaultPosition, wxSize(75, 75));
    controlpanel->SetWriteKeeper([this](Serialrelay* board) { return KeepStartedState(board); });
    controlpanel->SetBackgroundColour(kPanelColour);

    grid->Add(menupanel, wxGBPosition(0, 0), wxGBSpan(1, 2), wxEXPAND);
    grid->Add(managerpanel, wxGBPosition(1, 0), wxGBSpan(1, 1), wxEXPAND);
    grid->Add(relaypanel, wxGBPosition(2, 0), wxGBSpan(1, 1), wxEXPAND | wxALL, 0);
    grid->Add(controlpanel, wxGBPosition(1, 1), wxGBSpan(2, 1), wxEXPAND);

    controlpanel->InitControlPanel();
    // Room for the tallest picture (sixteen relays, 630 high) and the widest
    // (two columns, 250 wide) whatever the other column needs.
    controlpanel->SetMinSize(FromDIP(wxSize(400, 660)));

    grid->AddGrowableCol(0, 1);
    grid->AddGrowableCol(1, 1);
    grid->AddGrowableRow(2, 1);
    grid->SetMinSize(FromDIP(wxSize(1000, 800)));
    mainpanel->SetSizer(grid);

    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(mainpanel, 1, wxEXPAND | wxALL, margin);
    SetSizerAndFit(box);
}

void MainFrame::CreateControls()
{
    const wxSize buttonsize(75, 75);
    const wxSize logosize(190, 75);

    // Mode bar. A picture that cannot be read leaves its button blank but
    // working. Each comes drawn for 100 %, 150 % and 200 % screens, and the
    // buttons keep their designed size in the screen's scale.
    const char* const pictures[3] = {"iconmanual.bmp", "prog.bmp", "test.bmp"};
    for (int i = 0; i < 3; ++i) {
        modepictures[i] = quillon::gui::LoadPictures(pictures[i]);
        modeimages[i] = modepictures[i].empty() ? wxBitmap() : modepictures[i].front();
    }
    using quillon::gui::PictureBundle;
    manualmodebutton = new wxBitmapButton(menupanel, manualmodebuttonId, PictureBundle(modepictures[0]), wxDefaultPosition,
                                          FromDIP(buttonsize), 0);
    progammermodebutton = new wxBitmapButton(menupanel, progammermodebuttonId, PictureBundle(modepictures[1]),
                                             wxDefaultPosition, FromDIP(buttonsize), 0);
    testmodebutton = new wxBitmapButton(menupanel, testmodebuttonId, PictureBundle(modepictures[2]), wxDefaultPosition,
                                        FromDIP(buttonsize), 0);
    logobutton = new wxBitmapButton(menupanel, logobuttonId, PictureBundle(quillon::gui::LoadPictures("logo.bmp")),
                                    wxDefaultPosition, FromDIP(logosize), 0);
    auto* menubox = new wxBoxSizer(wxHORIZONTAL);
    menubox->Add(manualmodebutton, 0, wxEXPAND | wxALL, 1);
    menubox->Add(progammermodebutton, 0, wxEXPAND | wxALL, 1);
    menubox->Add(testmodebutton, 0, wxEXPAND | wxALL, 1);
    menubox->AddStretchSpacer(1);
    menubox->Add(logobutton, 0, wxEXPAND, 0);
    menupanel->SetSizerAndFit(menubox);
    MarkMode();

    // Connection area.
    addbutton = new wxButton(managerpanel, addbuttonId, "Add", wxDefaultPosition, buttonsize);
    clearbutton = new wxButton(managerpanel, clearbuttonId, "Remove", wxDefaultPosition, buttonsize);
    refreshbutton = new wxButton(managerpanel, refreshbuttonId, "Refresh", wxDefaultPosition, buttonsize);
    wxArrayString types;
    for (relayboard type : kTypeChoices)
        types.Add(ScreenName(type));
    boardtype = new wxComboBox(managerpanel, wxID_ANY, "type", wxDefaultPosition, wxDefaultSize, types, 0);
    // The designed counts; a bench file opens the others a row allows, and
    // the Manual page draws each of them.
    const wxString counts[] = {"1", "2", "4", "8", "16"};
    boardrelaynumber =
        new wxComboBox(managerpanel, wxID_ANY, "relaynumber", wxDefaultPosition, wxDefaultSize, 5, counts, 0);
    port = new wxComboBox(managerpanel, wxID_ANY, "usbdev", wxDefaultPosition, wxDefaultSize, 0, nullptr, 0);

    // A fixed width, or the longest device path would widen the whole column;
    // as wide as the column allows beside the buttons, so that every type
    // name and most device paths show whole.
    for (wxComboBox* box : {boardtype, port, boardrelaynumber})
        box->SetMinSize(wxSize(FromDIP(200), -1));
    // Choices only: a typed text is never a choice, so a box that took typing
    // would answer an exact board type or device path with "Please select
    // ...". The text field stays (not wxCB_READONLY) so that the boxes can
    // show "type", "usbdev" and "relaynumber" until something is chosen.
    for (wxComboBox* box : {boardtype, port, boardrelaynumber}) {
        box->SetEditable(false);
        quillon::gui::SingleTabStop(box);
    }
    // A chosen device path shows its end, where paths differ, when it does
    // not fit.
    port->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent& event) {
        port->SetInsertionPointEnd();
        event.Skip();
    });
    // Tab goes down the boxes as they are shown, the device before the count.
    port->MoveAfterInTabOrder(boardtype);
    auto* choices = new wxBoxSizer(wxVERTICAL);
    choices->Add(boardtype, 1, wxEXPAND | wxALL, 1);
    choices->Add(port, 1, wxEXPAND | wxALL, 1);
    choices->Add(boardrelaynumber, 1, wxEXPAND | wxALL, 1);
    auto* managerbox = new wxBoxSizer(wxHORIZONTAL);
    managerbox->Add(addbutton, 0, wxEXPAND | wxALL, 1);
    managerbox->Add(clearbutton, 0, wxEXPAND | wxALL, 1);
    managerbox->Add(refreshbutton, 0, wxEXPAND | wxALL, 1);
    managerbox->AddStretchSpacer(1);
    managerbox->Add(choices, 0, 0, 0);
    // Fitted, not just set: the panel was created 75 pixels high, and GTK's
    // three stacked choice boxes need more than that.
    managerpanel->SetSizerAndFit(managerbox);

    // Board list.
    auto* listbox = new wxBoxSizer(wxHORIZONTAL);
    relaypanel->SetSizer(listbox);
    relaylist = new wxListCtrl(relaypanel, listctrlid, wxDefaultPosition, wxDefaultSize,
                               wxLC_REPORT | wxLC_SINGLE_SEL | wxRAISED_BORDER);
    listbox->Add(relaylist, 1, wxEXPAND, 0);
    // Its wide last column would otherwise set the left column's minimum.
    relaylist->SetMinSize(FromDIP(wxSize(300, 150)));
    relaylist->AppendColumn(_("id"), wxLIST_FORMAT_LEFT, 30);
    relaylist->AppendColumn(_("port"), wxLIST_FORMAT_LEFT, 50);
    relaylist->AppendColumn(_("type"), wxLIST_FORMAT_LEFT, 100);
    relaylist->AppendColumn(_("relay number"), wxLIST_FORMAT_LEFT, 100);
    relaylist->AppendColumn(_("baudrate"), wxLIST_FORMAT_LEFT, 800);
    // Whether the board answers (the board watch keeps it).
    relaylist->AppendColumn(_("status"), wxLIST_FORMAT_LEFT, 100);
    // Enter opens the row the keyboard is on, as a double-click does, also
    // before any row has been selected (the first row then).
    relaylist->Bind(wxEVT_LIST_KEY_DOWN, [this](wxListEvent& event) {
        const int key = event.GetKeyCode();
        if ((key != WXK_RETURN && key != WXK_NUMPAD_ENTER) || relaylist->GetItemCount() == 0) {
            event.Skip();
            return;
        }
        long row = event.GetIndex();
        if (row < 0)
            row = relaylist->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
        if (row < 0)
            row = relaylist->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        if (row < 0)
            row = 0;
        relaylist->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        OpenRow(row);
    });
    relaylist->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        if (relaylist->GetItemCount() > 0)
            CallAfter(&MainFrame::FitBoardColumns);
    });
    // The whole device name of the row under the mouse, since the row may
    // show it shortened. The list draws its rows and its header in child
    // windows of its own; item rectangles are in the list's coordinates.
    for (wxWindow* child : relaylist->GetChildren()) {
        child->Bind(wxEVT_MOTION, [this, child](wxMouseEvent& event) {
            event.Skip();
            const wxPoint at = relaylist->ScreenToClient(child->ClientToScreen(event.GetPosition()));
            wxString tip;
            for (long row = 0; row < relaylist->GetItemCount(); ++row) {
                wxRect rect;
                if (relaylist->GetItemRect(row, rect) && rect.Contains(at)) {
                    const int board = RowBoard(row);
                    const auto found = devicetexts.find(board);
                    if (found != devicetexts.end())
                        tip = found->second;
                    // The columns have no room for a bench board's name.
                    const auto named = benchboards.find(board);
                    if (openedfrombench.count(board) != 0 && named != benchboards.end())
                        tip = wxString::FromUTF8(named->second.name) + ": " + tip;
                    break;
                }
            }
            if (child->GetToolTipText() != tip)
                child->SetToolTip(tip);
        });
    }

    controlpanel->SetRelayList(relaylist);
    controlpanel->SetTestStarted(&teststarted);
    GetDevices();
}

void MainFrame::GetDevices()
{
    dev = quillon::gui::ScanDevices();
    FillPorts();
}

void MainFrame::FillPorts()
{
    // Every device discovery found, whatever type is chosen: the operator's
    // three choices are checked together when Add is pressed.
    port->Clear();
    port->SetValue("usbdev");
    portnames.clear();
    for (const FoundDevice& found : dev) {
        // Windows device paths carry a "\\.\" prefix that is not shown; Linux
        // device paths have none and are shown as they are.
        const std::string& name = found.name;
        std::string shown = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
        portnames.push_back(quillon::gui::ShownText(shown));
        // The system's own name of the port, where it has one.
        port->Append(found.label.empty() ? portnames.back() : quillon::gui::ShownText(found.label));
    }
}

wxString MainFrame::Chosen(wxComboBox* box)
{
    const int sel = box->GetSelection();
    return sel == wxNOT_FOUND ? wxString() : box->GetString(static_cast<unsigned>(sel));
}

int MainFrame::RowBoard(long row) const
{
    return wxAtoi(relaylist->GetItemText(row, 0));
}

int MainFrame::TopBoard() const
{
    if (relaylist->GetItemCount() == 0)
        return -1;
    long top = relaylist->GetTopItem();
    if (top < 0 || top >= relaylist->GetItemCount())
        top = 0;
    return RowBoard(top);
}

Serialrelay* MainFrame::Board(int n)
{
    const std::vector<Serialrelay*> boards = controlpanel->GetOpenBoards();
    if (n < 0 || static_cast<std::size_t>(n) >= boards.size())
        return nullptr;
    return boards[static_cast<std::size_t>(n)];
}

void MainFrame::OnRefresh(wxCommandEvent&)
{
    GetDevices();
}

void MainFrame::OnAdd(wxCommandEvent&)
{
    const int chosen = port->GetSelection();
    const wxString devtext = chosen == wxNOT_FOUND || static_cast<std::size_t>(chosen) >= portnames.size()
                                 ? wxString()
                                 : portnames[static_cast<std::size_t>(chosen)];
    const wxString typetext = Chosen(boardtype);
    const wxString relaytext = Chosen(boardrelaynumber);
    const std::string device = devtext.utf8_string();

    // The port text of the connected boards, as the list shows it: a module's
    // is empty, so choosing no device while one is connected finds it too.
    for (Serialrelay* b : controlpanel->GetOpenBoards())
        if (b && b->getPort() == device) {
            quillon::gui::ShowError(ConnectMessage(quillon::ConnectError::AlreadyClaimed));
            return;
        }

    relayboard type = NOBOARD;
    for (relayboard t : kTypeChoices)
        if (typetext == ScreenName(t))
            type = t;
    quillon::Connection connection = ConnectAsking(type, device, wxAtoi(relaytext), quillon::CountCheck::Fallback);
    if (!connection)
        return;
    quillon::BenchBoard entry;
    entry.name = "board-" + std::to_string(id);
    entry.type = type;
    ListBoard(std::move(connection), devtext, std::move(entry));
}

quillon::Connection MainFrame::ConnectAsking(relayboard type, const std::string& device, int relays,
                                             quillon::CountCheck check)
{
    quillon::Connection connection;
    {
        // Opening and the handshake take up to a few seconds on a silent port.
        wxBusyCursor busy;
        connection = ConnectBoard(type, device, relays, check);
    }
    // An ALDER-BOARD that did not answer before is not queried again on its
    // own (a started one takes the query as its relay state): only when the
    // operator says it was powered off and on since.
    if (connection.error == quillon::ConnectError::NeedsPowerCycle &&
        quillon::gui::ShowMessage(kAskPowerCycled, "Board not answering", wxYES_NO | wxICON_QUESTION) == wxYES) {
        wxBusyCursor busy;
        connection = ConnectBoard(type, device, relays, check, true);
    }
    if (!connection && connection.error != quillon::ConnectError::NeedsPowerCycle) {
        // A board not started for want of its record, or not queried for one
        // that cannot be read: the operator must learn which file and why.
        const bool record = connection.error == quillon::ConnectError::RecordNotKept ||
                            connection.error == quillon::ConnectError::RecordUnreadable;
        quillon::ConnectContext context;
        context.type = type;
        context.device = device;
        context.reinitialise = "add it again and answer Yes when asked whether it was power-cycled";
        quillon::gui::ShowError(record ? wxString::FromUTF8(quillon::describeConnectError(connection, context))
                                       : ConnectMessage(connection.error));
    }
    return connection;
}

quillon::StartedBoards& MainFrame::StartedRecord()
{
    if (!startedboards) {
        startedboards = std::make_unique<quillon::StartedBoards>(
            quillon::recordPlace(quillon::sharedStateDir(), quillon::userStateDir()));
        if (!startedboards->notice().empty())
            SetStatusText(wxString::FromUTF8(startedboards->notice()));
    }
    return *startedboards;
}

std::string MainFrame::KeepStartedState(Serialrelay* board)
{
    if (!board || !startedboards || !quillon::startedNeedsPowerCycle(board->getType()) || !board->started())
        return {};
    startedboards->wrote(board->getPort(), board->getState());
    return startedboards->flush();
}

quillon::ConnectOptions MainFrame::ConnectOptionsFor(relayboard type, quillon::CountCheck check, bool reinitialise,
                                                     std::set<std::string>& claimed)
{
    // The devices of the boards still connected.
    for (const auto& [n, key] : claims)
        if (Board(n))
            claimed.insert(key);
    quillon::ConnectOptions options;
    options.number = id;
    options.claimed = &claimed;
    options.countCheck = check;
    // A board in the record of started boards is connected without the
    // query of the designed sequence: the query would switch its relays.
    if (quillon::startedNeedsPowerCycle(type)) {
        options.started = &StartedRecord();
        options.reinitialise = reinitialise;
    }
    return options;
}

quillon::Connection MainFrame::ConnectBoard(relayboard type, const std::string& device, int relays,
                                            quillon::CountCheck check, bool reinitialise)
{
    std::set<std::string> claimed;
    return quillon::connectBoard(type, device, relays, dev, ConnectOptionsFor(type, check, reinitialise, claimed));
}

quillon::BenchConnection MainFrame::ConnectBench(const quillon::BenchBoard& board)
{
    std::set<std::string> claimed;
    return quillon::connectBenchBoard(board, dev,
                                      ConnectOptionsFor(board.type, quillon::CountCheck::Strict, false, claimed));
}

pusb_relay_device_info_t MainFrame::RecordOf(const std::string& device) const
{
    const FoundDevice* found = dev.find(device);
    return found != nullptr ? found->module : nullptr;
}

void MainFrame::ListBoard(quillon::Connection connection, const wxString& devtext, quillon::BenchBoard entry)
{
    Serialrelay* added = connection.board.release();
    controlpanel->AddBoard(added);
    claims[id] = connection.key;
    if (entry.device.empty() && entry.serial.empty() && entry.usbPort.empty()) {
        const std::string device = devtext.utf8_string();
        quillon::locateBenchBoard(entry, device, RecordOf(device));
    } else {
        openedfrombench.insert(id);
    }
    // Saved with the count the board has (connecting checked a count the
    // bench gave), for every type.
    entry.relays = added->getRelayNumber();
    controlpanel->SetRelayNames(added, entry.relayNames);
    controlpanel->SetRelayRules(added, quillon::relayRulesOf(entry, added->getRelayNumber()));
    benchboards[id] = std::move(entry);
    const long row = relaylist->InsertItem(relaylist->GetItemCount(), wxString::Format("%d", id));
    relaylist->SetItem(row, 1, devtext);
    relaylist->SetItem(row, 2, ScreenName(added->getType()));
    relaylist->SetItem(row, 3, wxString::Format("%d", added->getRelayNumber()));
    relaylist->SetItem(row, 4, wxString::Format("%d", added->getSpeed()));
    devicetexts[id] = devtext;
    ++id;
    ShowBoardRow(id - 1);
    FitBoardColumns();
    ShowStatusFields();
}

void MainFrame::FitBoardColumns()
{
    // A column shows its text when it is this much wider (the cell margins).
    const int pad = FromDIP(12);
    auto widest = [this, pad](int column, const wxString& title) {
        int w = relaylist->GetTextExtent(title).x;
        for (long row = 0; row < relaylist->GetItemCount(); ++row)
            w = std::max(w, relaylist->GetTextExtent(relaylist->GetItemText(row, column)).x);
        return w + pad;
    };
    // id, type, relay number and baudrate as wide as their texts, never
    // narrower than designed (baudrate no wider than its texts need: as
    // designed, 800, it would only hide what its left neighbours lack).
    relaylist->SetColumnWidth(0, std::max(30, widest(0, _("id"))));
    relaylist->SetColumnWidth(2, std::max(100, widest(2, _("type"))));
    relaylist->SetColumnWidth(3, std::max(100, widest(3, _("relay number"))));
    relaylist->SetColumnWidth(4, widest(4, _("baudrate")));
    relaylist->SetColumnWidth(5, widest(5, _("status")));

    // The port column takes what is left of the list's width; a name that
    // does not fit loses its middle, where device paths are alike.
    int whole = relaylist->GetTextExtent(_("port")).x;
    for (long row = 0; row < relaylist->GetItemCount(); ++row) {
        const auto found = devicetexts.find(RowBoard(row));
        if (found != devicetexts.end())
            whole = std::max(whole, relaylist->GetTextExtent(found->second).x);
    }
    int others = 0;
    for (int c : {0, 2, 3, 4, 5})
        others += relaylist->GetColumnWidth(c);
    const int room = relaylist->GetClientSize().x - others;
    const int width = std::max(50, std::min(whole + pad, room));
    relaylist->SetColumnWidth(1, width);
    wxClientDC dc(relaylist);
    dc.SetFont(relaylist->GetFont());
    for (long row = 0; row < relaylist->GetItemCount(); ++row) {
        const auto found = devicetexts.find(RowBoard(row));
        if (found == devicetexts.end())
            continue;
        const wxString shown = dc.GetTextExtent(found->second).x + pad <= width
                                   ? found->second
                                   : wxControl::Ellipsize(found->second, dc, wxELLIPSIZE_MIDDLE, width - pad);
        if (relaylist->GetItemText(row, 1) != shown)
            relaylist->SetItem(row, 1, shown);
    }
}

void MainFrame::MarkMode()
{
    // The active mode's picture in a frame of the selection colour, so that
    // the mode bar says which page the control panel shows.
    wxBitmapButton* const buttons[3] = {manualmodebutton, progammermodebutton, testmodebutton};
    const bool active[3] = {manual == 1, manual != 1 && test != 1, test == 1};
    const wxColour frame = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    // Each drawing of the picture (1x, 1.5x, 2x) framed in proportion.
    auto mark = [&frame](const wxBitmap& picture) {
        const wxSize size = picture.IsOk() ? picture.GetSize() : wxSize(75, 75);
        wxBitmap marked(size);
        wxMemoryDC dc(marked);
        dc.SetBackground(wxBrush(wxColour(233, 238, 244)));
        dc.Clear();
        if (picture.IsOk())
            dc.DrawBitmap(picture, 0, 0);
        // Inset: GTK's button padding hides the picture's outer pixels.
        const int w = std::max(3, size.x / 20);
        const int inset = std::max(6, size.x / 11);
        dc.SetPen(wxPen(frame, w));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(inset, inset, size.x - 2 * inset, size.y - 2 * inset);
        dc.SelectObject(wxNullBitmap);
        return marked;
    };
    for (int i = 0; i < 3; ++i) {
        if (!buttons[i])
            continue;
        std::vector<wxBitmap> shown = modepictures[i];
        if (active[i]) {
            if (shown.empty())
                shown.push_back(wxBitmap());
            for (wxBitmap& picture : shown)
                picture = mark(picture);
        }
        buttons[i]->SetBitmapLabel(quillon::gui::PictureBundle(shown));
    }
}

void MainFrame::ShowManualPage(int n)
{
    Serialrelay* b = Board(n);
    if (b)
        controlpanel->AssignToBoard(n);
    const int relays = b ? b->getRelayNumber() : 0;
    const relayboard type = b ? b->getType() : NOBOARD;
    controlpanel->CreateManuallayout(relays, type);
    controlpanel->CreateManualControls(relays, type);
    ShowStatusFields();
}

void MainFrame::ShowTestPage(int n)
{
    Serialrelay* b = Board(n);
    if (b)
        controlpanel->AssignToBoard(n);
    controlpanel->CreateTestlayout();
    controlpanel->CreateTestControls(b ? n : 0, b ? b->getType() : NOBOARD);
    ShowStatusFields();
}

void MainFrame::OnClear(wxCommandEvent&)
{
    const long r = relaylist->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (r < 0) {
        quillon::gui::ShowError("No board to remove");
        return;
    }
    // The test worker may be driving any connected board (it follows the
    // active board), so no board is closed under it.
    if (teststarted.load()) {
        quillon::gui::ShowError("A test is running: remove the board when the test has ended");
        return;
    }
    const int n = RowBoard(r);
    // A program's worker would go on writing to the closed port until Stop,
    // and the Programmer page would go on showing the board mapped.
    if (controlpanel->BoardInRunningProgram(n)) {
        quillon::gui::ShowError("A program is running on this board: stop it before removing the board");
        return;
    }
    Serialrelay* removed = Board(n);
    const bool wasActive = removed && controlpanel->ActiveBoard() == removed;
    relaylist->DeleteItem(r);
    devicetexts.erase(n);
    openedfrombench.erase(n);
    if (removed) {
        KeepStartedState(removed);
        removed->closeCom();
    }
    controlpanel->UnmapBoard(removed);
    controlpanel->RmBoard(n);

    // The Test page of a removed board would offer to test it, and answer
    // that the board is disconnected: it shows no board instead.
    if (test == 1) {
        if (wasActive) {
            ShowTestPage(-1);
            controlpanel->AssignToNull();
        }
        return;
    }
    if (manual != 1)
        return;
    if (relaylist->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED) >= 0) {
        const int m = TopBoard();
        controlpanel->AssignToBoard(m);
        ShowManualPage(m);
    } else {
        ShowManualPage(-1);
    }
}

void MainFrame::OnItemSelected(wxListEvent& event)
{
    controlpanel->SelectedItem(RowBoard(event.GetIndex()));
}

void MainFrame::DoubleClickItem(wxListEvent& event)
{
    // Enter is taken before the list would activate a row (OpenRow).
    if (wxGetKeyState(WXK_RETURN) || wxGetKeyState(WXK_NUMPAD_ENTER))
        return;
    OpenRow(event.GetIndex());
}

void MainFrame::OpenRow(long row)
{
    const int n = RowBoard(row);
    Serialrelay* b = Board(n);
    if (!b)
        return;
    if (manual == 1)
        ShowManualPage(n);
    else if (test == 1)
        ShowTestPage(n);
}

void MainFrame::OnManualMode(wxCommandEvent&)
{
    SwitchToBoardPage(true);
}

void MainFrame::OnTestMode(wxCommandEvent&)
{
    SwitchToBoardPage(false);
}

void MainFrame::SwitchToBoardPage(bool manualPage)
{
    if (teststarted.load())
        return;
    manual = manualPage ? 1 : 0;
    test = manualPage ? 0 : 1;
    MarkMode();
    // The mode buttons open the topmost visible row's board, as designed;
    // the page and the status bar both name the board they work on.
    const int n = TopBoard();
    if (manualPage)
        ShowManualPage(n);
    else
        ShowTestPage(n);
    if (!Board(n))
        controlpanel->AssignToNull();
}

void MainFrame::OnProgrammerMode(wxCommandEvent&)
{
    if (teststarted.load())
        return;
    manual = 0;
    test = 0;
    MarkMode();
    controlpanel->CreateProgrammerlayout();
    controlpanel->CreateProgrammerControls();
    ShowStatusFields();
}

void MainFrame::OnLogo(wxCommandEvent&)
{
    quillon::gui::ShowMessage("Quillon\nVersion : 1.0\nMade by the Quillon developers\n" + quillon::gui::ReadmeHint(),
                              "Contact Information", wxOK | wxICON_INFORMATION);
}

void MainFrame::OnClose(wxCloseEvent& event)
{
    // The test worker refers to the panel and to this frame's flag: it is
    // stopped and waited for before they go. Boards stay as they are.
    boardwatch.Stop();
    controlpanel->StopTest();
    controlpanel->CleanAfterProgrammer();
    for (Serialrelay* b : controlpanel->GetOpenBoards())
        KeepStartedState(b);
    event.Skip();
}
