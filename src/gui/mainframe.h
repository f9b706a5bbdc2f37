// MainFrame: the single top-level window. Mode bar, connection area, board
// list and the control panel; the handlers connect, list and remove boards
// and switch the control panel's page.
#pragma once

#include <wx/bitmap.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "bench.h"
#include "connect.h"
#include "discovery.h"

class ControlPanel;
class Serialrelay;

// Fixed identifiers of the main window's controls. Do not renumber (see
// ControlpanelButtonId for the deliberate overlap at 5154 to 5156).
enum EltId {
    logobuttonId = 5148,
    clearbuttonId = 5149,
    addbuttonId = 5150,
    testmodebuttonId = 5151,
    progammermodebuttonId = 5152,
    manualmodebuttonId = 5153,
    timerid = 5154,
    listctrlid = 5155,
    refreshbuttonId = 5156,
};

class MainFrame : public wxFrame {
public:
    explicit MainFrame(const wxString& title);

    void CreatePanels();
    void CreateControls();
    void GetDevices();
    // The device choice: the latest discovery's devices that suit the
    // chosen type (all of them before a type is chosen).
    void FillPorts();
    // On a screen whose work area is smaller than the layout, takes the
    // work area and lets the panels scroll instead of being cut off.
    void FitToWorkArea(const wxRect& area);

private:
    void OnAdd(wxCommandEvent& event);
    void OnClear(wxCommandEvent& event);
    void OnManualMode(wxCommandEvent& event);
    void OnTestMode(wxCommandEvent& event);
    void OnProgrammerMode(wxCommandEvent& event);
    void OnLogo(wxCommandEvent& event);
    void OnRefresh(wxCommandEvent& event);
    void DoubleClickItem(wxListEvent& event);
    // A double-click or Enter on a row: its board's page.
    void OpenRow(long row);
    void OnItemSelected(wxListEvent& event);
    void OnClose(wxCloseEvent& event);

    // The File menu (mainframe_bench.cpp): benches.
    void CreateMenus();
    void OnOpenBench(wxCommandEvent& event);
    void OnSaveBench(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    // Connects every board of the bench file at `path` as "Add" would, and
    // reports all that failed in one message. A file with a fault connects
    // nothing.
    void OpenBench(const std::string& path);
    // Writes the connected boards to `path` as a bench file.
    void SaveBench(const std::string& path);
    bool IsBenchBoardConnected(const std::string& name);
    // "" when the board connected, else why not.
    std::string ConnectBenchBoard(const quillon::BenchBoard& board);

    // "Add": connects a board of the latest discovery.
    quillon::Connection ConnectBoard(relayboard type, const std::string& device, int relays,
                                     quillon::CountCheck check, bool reinitialise = false);
    // A bench board found where the bench says it sits (a fresh module scan
    // for a module), connected as "Add" connects.
    quillon::BenchConnection ConnectBench(const quillon::BenchBoard& board);
    // What "Add" and Open bench connect with: the next number, the devices of
    // the boards still connected (kept in `claimed`), the started record.
    quillon::ConnectOptions ConnectOptionsFor(relayboard type, quillon::CountCheck check, bool reinitialise,
                                              std::set<std::string>& claimed);
    // Lists a connected board, with what a saved bench keeps of it (its
    // name, relay names and place; a board added by hand is placed from its
    // device).
    void ListBoard(quillon::Connection connection, const wxString& devtext, quillon::BenchBoard entry);
    // The module record of a device name of the latest discovery, or nullptr.
    pusb_relay_device_info_t RecordOf(const std::string& device) const;

    // Board number in column 0 of `row`.
    int RowBoard(long row) const;
    // The board of the topmost visible row, or -1 when the list is empty.
    int TopBoard() const;
    Serialrelay* Board(int n);
    // The text of the selected entry of a combo box; empty when none is
    // selected (text typed into the box does not count as a choice).
    static wxString Chosen(wxComboBox* box);
    // Shows the active mode on the mode bar.
    void MarkMode();
    // Sizes the board list's columns so that every one shows its title and
    // its values; a device name too long for the room left is shortened in
    // the middle (the whole name shows as the row's tooltip).
    void FitBoardColumns();
    // The Manual or Test page of board `n`, or of no board when `n` is not
    // a connected board.
    void ShowManualPage(int n);
    void ShowTestPage(int n);
    // The Manual or Test mode button: that page, of the board open on the
    // other page when it is still connected, else of the topmost board.
    void SwitchToBoardPage(bool manualPage);

    // The board watch (mainframe_watch.cpp): a connected board whose device
    // went away is marked in its row and counted out of the status bar, and
    // its Manual page offers to reconnect it once the device is back. The
    // status bar names the page and the board it works on.
    void WatchBoards();
    // False only when the board's device is known to be gone: a serial
    // port's path is missing, or an HID module no longer answers (asked
    // only while no program or test drives it). COM names are not watched.
    bool DevicePresent(Serialrelay* board);
    void ShowBoardRow(int n);
    void ShowStatusFields();
    // Connects a board whose device came back, as "Add" connects (with the
    // started-board rules), under the next number; its old row goes.
    void ReconnectBoard(int n);
    // "Add"'s connecting, with the question for an ALDER-BOARD that did not
    // answer before.
    quillon::Connection ConnectAsking(relayboard type, const std::string& device, int relays,
                                      quillon::CountCheck check);
    long RowOf(int n) const;
    wxTimer boardwatch;

    // The number the next connected board receives; only ever incremented.
    // Per window rather than per process so it always equals the length of
    // the control panel's registry.
    int id = 0;
    int manual = 1;
    int test = 0;
    // Cleared by the test worker when a test ends, hence atomic.
    std::atomic<bool> teststarted{false};
    onlinedev dev;
    // The device behind each board, by board number (connectBoard's claim
    // key): how a port or module already in use is recognised.
    std::map<int, std::string> claims;
    // The device text of each board's row as chosen, by board number: the
    // row may show it shortened.
    std::map<int, wxString> devicetexts;
    // The mode buttons' own pictures (Manual, Programmer, Test); the active
    // one is shown framed.
    wxBitmap modeimages[3];
    // Each mode picture at 1x, 1.5x and 2x (modeimages holds the first).
    std::vector<wxBitmap> modepictures[3];
    // Each board as a bench file names it, by board number.
    std::map<int, quillon::BenchBoard> benchboards;
    // The boards that came from a bench file (their rows' tooltips name
    // them), by board number.
    std::set<int> openedfrombench;
    // The record of started ALDER-BOARDs ($XDG_STATE_HOME/quillon), made
    // when the first one is connected. A board in it is not queried again.
    std::unique_ptr<quillon::StartedBoards> startedboards;
    quillon::StartedBoards& StartedRecord();
    // Notes what a started ALDER-BOARD holds before it is closed.
    std::string KeepStartedState(Serialrelay* board);
    wxPanel* mainpanel = nullptr;
    wxPanel* menupanel = nullptr;
    wxPanel* managerpanel = nullptr;
    wxPanel* relaypanel = nullptr;
    ControlPanel* controlpanel = nullptr;
    wxBitmapButton* manualmodebutton = nullptr;
    wxBitmapButton* progammermodebutton = nullptr;
    wxBitmapButton* testmodebutton = nullptr;
    wxButton* addbutton = nullptr;
    wxButton* clearbutton = nullptr;
    wxButton* logobutton = nullptr;
    wxButton* refreshbutton = nullptr;
    wxListCtrl* relaylist = nullptr;
    wxComboBox* boardtype = nullptr;
    wxComboBox* boardrelaynumber = nullptr;
    wxComboBox* port = nullptr;
    // The device name of each entry of `port`, which shows the system's own
    // name of a port where it has one ("USB-SERIAL CH340 (COM3)").
    std::vector<wxString> portnames;

    friend class GuiTestAccess;
    wxDECLARE_EVENT_TABLE();
};
