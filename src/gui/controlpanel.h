// ControlPanel: the right-hand side of the main window. Shows one page at a
// time (Manual, Test or Programmer), keeps the registry of connected boards
// (index = board number) and the active board that Manual and Test work on.
//
// The page code lives in one file per page: controlpanel.cpp (core and the
// event table), controlpanel_manual.cpp, controlpanel_testpage.cpp and
// controlpanel_programmer.cpp.
#pragma once

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relayboard.h"
#include "relayrules.h"
#include "serialrelay.h"
#include "stopper.h"

namespace quillon::gui {
class PageLink;
}

class DrawingCanva;
class Interpreter;
namespace quillon {
class ProgramSession;
}
// The Programmer page's own state (controlpanel_programmer.cpp).
class ProgrammerRun;
struct ProgrammerRunDeleter {
    void operator()(ProgrammerRun* run) const;
};

// Fixed identifiers of the panel's controls. Do not renumber: 5154 to 5156
// deliberately coincide with main-window identifiers; the panel consumes every
// button event of these values so none reaches the frame's table.
enum ControlpanelButtonId {
    k1Id = 5154,
    k2Id = 5155,
    k3Id = 5156,
    k4Id = 5157,
    k5Id = 5158,
    k6Id = 5159,
    k7Id = 5160,
    k8Id = 5161,
    k9Id = 5162,
    k10Id = 5163,
    k11Id = 5164,
    k12Id = 5165,
    k13Id = 5166,
    k14Id = 5167,
    k15Id = 5168,
    k16Id = 5169,
    testButtonId = 5170,
    loadButtonID = 5171,
    addButtonID = 5172,
    clearButtonID = 5173,
    startButtonID = 5174,
    stopButtonID = 5175,
    browseButtonID = 5176,
    blankButtonID = 5177,
};

class ControlPanel : public wxPanel {
public:
    ControlPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);
    ~ControlPanel() override;

    // Core (controlpanel.cpp)
    void InitControlPanel();
    void SetRelayList(wxListCtrl* relaylist);
    // The test-running flag is shared with the test worker, hence atomic.
    void SetTestStarted(std::atomic<bool>* test);
    void AddBoard(Serialrelay* board);
    std::vector<Serialrelay*> GetOpenBoards();
    void RmBoard(int id);
    void AssignToBoard(int id);
    void AssignToNull();
    void SelectedItem(int id);

    // Manual page (controlpanel_manual.cpp)
    void CreateManuallayout(int relaynumber, relayboard board);
    void CreateManualControls(int relaynumber, relayboard board);
    void Relay1Controls(relayboard board);
    void Relay2Controls(relayboard board);
    void Relay4Controls(relayboard board);
    void Relay8Controls(relayboard board);
    void Relay16Contols(relayboard board);
    void UpdateState();
    void ToggleSafe(int relay);
    // Names of a board's relays (element 0 names K1; "" none), shown as the
    // tooltips of the Manual page's toggle buttons.
    void SetRelayNames(const Serialrelay* board, std::vector<std::string> names);
    // A board's interlock groups and on-time limits: a toggle of a grouped
    // relay goes break before make, the tooltips name the group and the
    // limit, and while the window holds the board (no program or test runs
    // on it) a relay on for its limit is switched off.
    void SetRelayRules(const Serialrelay* board, quillon::RelayRules rules);
    // Keeps what a Manual-page write left on a board in the record of
    // started boards before the page shows it: "" kept (or nothing to
    // keep), else why not.
    void SetWriteKeeper(std::function<std::string(Serialrelay*)> keeper) { writeKeeper = std::move(keeper); }

    // Test page (controlpanel_testpage.cpp)
    void CreateTestlayout();
    void CreateTestControls(int id, relayboard board);
    void CleanupBoard();
    // Not an operator action: asks a running test to end and waits for its
    // worker. Used before the window goes away so the worker never outlives it.
    void StopTest();
    bool TestRunning() const;

    // Programmer page (controlpanel_programmer.cpp)
    void CreateProgrammerlayout();
    void CreateProgrammerControls();
    void CleanAfterProgrammer();
    // Programs still held: the current one and dropped ones whose workers
    // have not all ended yet.
    std::size_t HeldPrograms() const;
    // A program file is being loaded (off the GUI thread); the page's buttons
    // do nothing until it has been shown.
    bool ProgramLoading() const;
    // Board `id` is bound to a program of the run this page started, and
    // that program is still running.
    bool BoardInRunningProgram(int id) const;
    // A removed board leaves the page's mapping: its row shows "Free", and
    // the next Start runs nothing on it.
    void UnmapBoard(Serialrelay* board);

    Serialrelay* ActiveBoard() const { return activeboard.load(); }

    // Whether a connected board's device is there, as the main window's
    // board watch finds it (controlpanel_presence.cpp). The Manual page greys
    // a gone board's toggles and, once its device is back, offers to
    // reconnect it; a program's run-state line says its board is gone.
    enum class Presence { Connected, Gone, Back };
    void SetPresence(int id, Presence presence);
    Presence PresenceOf(int id) const;
    // What Reconnect does (the main window connects the board again).
    void SetReconnect(std::function<void(int id)> reconnect);
    // Where the pages say what happened beside them (the status bar): a
    // program stopped by a page switch, a test's result.
    void SetStatusSink(std::function<void(const wxString&)> sink);

private:
    std::function<std::string(Serialrelay*)> writeKeeper;
    // Manual page buttons
    void OnK1(wxCommandEvent& event);
    void OnK2(wxCommandEvent& event);
    void OnK3(wxCommandEvent& event);
    void OnK4(wxCommandEvent& event);
    void OnK5(wxCommandEvent& event);
    void OnK6(wxCommandEvent& event);
    void OnK7(wxCommandEvent& event);
    void OnK8(wxCommandEvent& event);
    void OnK9(wxCommandEvent& event);
    void OnK10(wxCommandEvent& event);
    void OnK11(wxCommandEvent& event);
    void OnK12(wxCommandEvent& event);
    void OnK13(wxCommandEvent& event);
    void OnK14(wxCommandEvent& event);
    void OnK15(wxCommandEvent& event);
    void OnK16(wxCommandEvent& event);

    // Test page
    void OntestButton(wxCommandEvent& event);

    // Programmer page
    void OnbrowseButton(wxCommandEvent& event);
    void OnloadButton(wxCommandEvent& event);
    void OnaddButton(wxCommandEvent& event);
    void OnclearButton(wxCommandEvent& event);
    void OnstartButton(wxCommandEvent& event);
    void OnstopButton(wxCommandEvent& event);
    void OnblankButton(wxCommandEvent& event);
    // Redraws the run-state lines under the lists; GUI thread only. Workers
    // reach it through a posted, throttled call.
    void ShowRunState();
    // The run-state lines; `stopping`: as they end when the page goes.
    std::string RunText(bool stopping) const;
    // Shows the program a load has finished; posted by the loading thread.
    void ShowLoaded();
    void ShowLoading(bool loading);
    // Free and Add may map a row: no load runs and a program is loaded (else
    // says so).
    bool ReadyToMap();

    // Helpers shared by the pages (controlpanel.cpp)
    // Destroys the current page and forgets every pointer into it.
    void DestroyPage();
    // Ends the Programmer page's watch, destroys the current page and adds an
    // empty grey one in its place.
    wxPanel* NewPage();
    // Closes `board`, deletes its row and empties its registry slot; false when
    // the board is not in the registry (already removed).
    bool DropBoard(Serialrelay* board);
    void RelayControls(int relaynumber, relayboard board);
    void TestWorker(quillon::gui::PageLink& link);
    // The Manual page's toggles and Reconnect follow the active board's
    // presence.
    void ShowPresence();
    // Under each relay of an interlock group or with an on-time limit, a
    // small mark at the foot of its box: the group, the limit, and while the
    // relay is on the time left before the limit switches it off.
    void CreateRuleMarks(int relaynumber);
    void PlaceRuleMarks();
    void ShowRuleMarks();
    void Say(const wxString& text);
    void TestFailed(Serialrelay* board);
    // Switches off what has been on for its limit, on the boards the window
    // holds; the Manual page shows it. Runs on a timer while a board has
    // limits.
    void OnLimitTimer(wxTimerEvent& event);
    // The rules of `board`; null when it has none.
    struct BoardRules;
    BoardRules* RulesOf(const Serialrelay* board);
    // The Manual page has controls for as many relays as any board type.
    static constexpr int kRelayControls = 16;
    static_assert(kRelayControls >= quillon::maxStateWidth);
    // The controls of relay n (1..kRelayControls) of the Manual page.
    wxButton*& RelayButton(int n);
    wxStaticText*& RelayState(int n);

    // Written by the GUI thread, read by the test worker before each step.
    std::atomic<Serialrelay*> activeboard{nullptr};
    DrawingCanva* canva = nullptr;
    wxPanel* programmerpanel = nullptr;
    wxPanel* testpanel = nullptr;
    wxPanel* displayPanel = nullptr;
    std::vector<Serialrelay*> openboards;
    // By board: boards are never freed during a run, so a key is never reused.
    std::map<const Serialrelay*, std::vector<std::string>> relaynames;
    struct BoardRules {
        quillon::RelayRules rules;
        quillon::OnSince onSince;
    };
    std::map<const Serialrelay*, BoardRules> relayrules;
    wxTimer limittimer;
    std::map<int, Presence> presence;
    std::function<void(int)> reconnecthandler;
    std::function<void(const wxString&)> statussink;
    // On the Manual page of a gone board whose device is back.
    wxButton* reconnectbutton = nullptr;
    std::vector<wxStaticText*> rulemarks;
    // The last run's outcome, shown when the Programmer page is entered
    // again; a page switch that stopped a running program says so.
    std::string lastrun;
    std::vector<Serialrelay*> programmerboards;
    int selecteditem = 0;
    std::string filePath;
    bool threadstarted = false;
    std::atomic<bool>* teststarted = nullptr;
    wxButton* testButton = nullptr;
    wxButton* browseButton = nullptr;
    wxButton* loadButton = nullptr;
    wxButton* addButton = nullptr;
    wxButton* clearButton = nullptr;
    wxButton* startButton = nullptr;
    wxButton* stopButton = nullptr;
    wxButton* blankButton = nullptr;
    wxButton* k1 = nullptr;
    wxButton* k2 = nullptr;
    wxButton* k3 = nullptr;
    wxButton* k4 = nullptr;
    wxButton* k5 = nullptr;
    wxButton* k6 = nullptr;
    wxButton* k7 = nullptr;
    wxButton* k8 = nullptr;
    wxButton* k9 = nullptr;
    wxButton* k10 = nullptr;
    wxButton* k11 = nullptr;
    wxButton* k12 = nullptr;
    wxButton* k13 = nullptr;
    wxButton* k14 = nullptr;
    wxButton* k15 = nullptr;
    wxButton* k16 = nullptr;
    wxStaticText* testrelaytext = nullptr;
    wxStaticText* statek1 = nullptr;
    wxStaticText* statek2 = nullptr;
    wxStaticText* statek3 = nullptr;
    wxStaticText* statek4 = nullptr;
    wxStaticText* statek5 = nullptr;
    wxStaticText* statek6 = nullptr;
    wxStaticText* statek7 = nullptr;
    wxStaticText* statek8 = nullptr;
    wxStaticText* statek9 = nullptr;
    wxStaticText* statek10 = nullptr;
    wxStaticText* statek11 = nullptr;
    wxStaticText* statek12 = nullptr;
    wxStaticText* statek13 = nullptr;
    wxStaticText* statek14 = nullptr;
    wxStaticText* statek15 = nullptr;
    wxStaticText* statek16 = nullptr;
    wxTextCtrl* m_filePathCtrl = nullptr;
    wxListCtrl* m_listCtrl1 = nullptr;
    wxListCtrl* m_listCtrl2 = nullptr;
    wxListCtrl* m_listCtrl3 = nullptr;
    wxListCtrl* relaylist = nullptr;
    quillon::ProgramSession* program = nullptr;
    // Owns every program session loaded here (the current one and dropped ones
    // whose workers may still be finishing) and the run-state display. Its
    // destruction cuts the workers' observers off this panel and awaits them.
    std::unique_ptr<ProgrammerRun, ProgrammerRunDeleter> programmerrun;

    // The test worker. Kept joinable (not detached) so that closing the window
    // can wait for it; its stopper lets that wait cut a pause short.
    std::thread testworker;
    // The worker has returned; what it posted may still wait for the window.
    std::atomic<bool> testworkerdone{false};
    quillon::Stopper teststopper;
    // The workers' way back to this panel.
    std::shared_ptr<quillon::gui::PageLink> panellink;

    friend class GuiTestAccess;
    wxDECLARE_EVENT_TABLE();
};
