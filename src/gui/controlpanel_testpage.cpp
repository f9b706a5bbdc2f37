// Test page: switches the active board's relays on and off one after the
// other on a worker thread, with a large indicator of the relay being driven.
//
// The worker never touches a window: it posts every change to the GUI thread
// through a PageLink to the panel, and those calls look up the page's current
// controls when they run (the page may have been rebuilt meanwhile).
#include <wx/sizer.h>

#include <chrono>
#include <string>

#include "boardtypes.h"
#include "controlpanel.h"
#include "guisupport.h"

namespace {
// While a test runs the button says so and takes no clicks.
void ShowTestBusy(wxButton* button, bool busy)
{
    if (!button)
        return;
    button->SetLabel(busy ? "Testing..." : "Test");
    button->Enable(!busy);
}
}  // namespace

void ControlPanel::CreateTestlayout()
{
    testpanel = NewPage();
}

void ControlPanel::CreateTestControls(int id, relayboard board)
{
    if (!testpanel)
        return;
    wxString idtext = wxString::Format("ID : %d", id);
    wxString typetext = "BOARD : NONE";
    if (const quillon::BoardProfile* profile = quillon::findProfile(board)) {
        // This page writes the type without its dash: ALDERBOARD.
        std::string name(profile->screenName);
        std::erase(name, '-');
        typetext = "BOARD : " + wxString::FromUTF8(name);
    } else {
        idtext = "ID : NONE";
    }

    auto* mainbox = new wxBoxSizer(wxVERTICAL);
    auto* labelbox = new wxBoxSizer(wxHORIZONTAL);
    auto* idlabel = new wxStaticText(testpanel, wxID_ANY, idtext);
    auto* typelabel = new wxStaticText(testpanel, wxID_ANY, typetext);
    // GTK's dark default text is hard to read on the page's grey.
    idlabel->SetForegroundColour(*wxWHITE);
    typelabel->SetForegroundColour(*wxWHITE);
    labelbox->Add(idlabel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    labelbox->Add(typelabel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    mainbox->Add(labelbox, 0, wxEXPAND | wxALL, 10);

    displayPanel = new wxPanel(testpanel, wxID_ANY);
    // Red while no relay is on; a K1 already on before any test shows green,
    // as it is.
    Serialrelay* shown = quillon::findProfile(board) ? activeboard.load() : nullptr;
    const bool k1on = shown && !TestRunning() && !shown->getState().empty() && shown->getState()[0] != 0;
    displayPanel->SetBackgroundColour(k1on ? *wxGREEN : *wxRED);
    testrelaytext = new wxStaticText(displayPanel, wxID_ANY, "K1", wxDefaultPosition, wxDefaultSize,
                                     wxALIGN_CENTRE_HORIZONTAL);
    // Black on the designed red and green, whatever the theme's text colour:
    // 5.3:1 on red, 15:1 on green (white on green would be 1.4:1).
    testrelaytext->SetForegroundColour(*wxBLACK);
    testrelaytext->SetFont(wxFont(100, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                                  wxEmptyString, wxFONTENCODING_DEFAULT));
    auto* displaybox = new wxBoxSizer(wxHORIZONTAL);
    displaybox->Add(testrelaytext, 1, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    displayPanel->SetSizer(displaybox);
    mainbox->Add(displayPanel, 3, wxEXPAND | wxALL, 10);

    testButton = new wxButton(testpanel, testButtonId, "Test");
    mainbox->Add(testButton, 1, wxEXPAND | wxALL, 10);
    // A board opened while a test runs: the test goes on with it.
    ShowTestBusy(testButton, TestRunning());

    testpanel->SetSizer(mainbox);
    Layout();
}

bool ControlPanel::TestRunning() const
{
    return teststarted && teststarted->load();
}

void ControlPanel::OntestButton(wxCommandEvent&)
{
    if (!teststarted || teststarted->load())
        return;
    if (!activeboard.load()) {
        quillon::gui::ShowError("No board to test");
        return;
    }
    // The flag is clear, so an earlier worker has done its last step.
    if (testworker.joinable())
        testworker.join();
    teststopper.reset();
    teststarted->store(true);
    ShowTestBusy(testButton, true);
    testworkerdone.store(false);
    testworker = std::thread([this, link = panellink] {
        TestWorker(*link);
        testworkerdone.store(true);
    });
}

void ControlPanel::TestWorker(quillon::gui::PageLink& link)
{
    // Waits `ms`, or less when the window is closing; true means stop.
    auto pause = [this](int ms) { return teststopper.pause(std::chrono::milliseconds(ms)); };
    auto stopping = [this] { return teststopper.stopRequested(); };
    auto indicator = [this, &link](const wxColour& colour) {
        link.Post([this, colour] {
            if (!displayPanel)
                return;
            displayPanel->SetBackgroundColour(colour);
            displayPanel->Refresh(true);
            Layout();
        });
    };

    // A failed write ends the test only once the window has reported it and
    // dropped the board: until then the flag stays set, so a mode button
    // pressed in between cannot open a page that the failure would then
    // replace with the Test page.
    auto failed = [this, &link](Serialrelay* board) {
        link.Post([this, board] {
            TestFailed(board);
            teststarted->store(false);
            ShowTestBusy(testButton, false);
        });
    };
    // The test is over; the button comes back once the window gets to it,
    // unless another test has started by then. The status bar says how far
    // it came.
    int tested = 0;
    int boardid = -1;
    auto finish = [this, &link, &tested, &boardid](bool complete) {
        const wxString said =
            tested == 0 ? wxString::Format("Test of board %d: no relay switched", boardid)
            : complete  ? wxString::Format("Test of board %d ended: K1 to K%d each switched on and off", boardid, tested)
                        : wxString::Format("Test of board %d stopped after K%d", boardid, tested);
        teststarted->store(false);
        link.Post([this, said] {
            Say(said);
            if (!TestRunning())
                ShowTestBusy(testButton, false);
        });
    };

    std::vector<int> state(static_cast<std::size_t>(quillon::maxStateWidth), 0);
    for (int k = 0; k < quillon::maxStateWidth && !stopping(); ++k) {
        Serialrelay* board = activeboard.load();
        if (!board || k >= board->getRelayNumber())
            break;
        boardid = board->getId();
        link.Post([this, k] {
            if (!testrelaytext)
                return;
            testrelaytext->SetLabel(wxString::Format("K%d", k + 1));
            Layout();
        });

        // Relay k on (green), then off (red), each held for half a second.
        for (const int on : {1, 0}) {
            state[static_cast<std::size_t>(k)] = on;
            board = activeboard.load();
            if (!board) {
                finish(false);
                return;
            }
            if (board->setState(state) != 1) {
                failed(board);
                return;
            }
            indicator(on ? *wxGREEN : *wxRED);
            if (pause(500)) {
                finish(false);
                return;
            }
        }
        tested = k + 1;
    }
    finish(!stopping());
}

// The failure is reported for the board that failed. Usually that is the
// active board; if the operator opened another board meanwhile, only the
// failed one is dropped and the page they are looking at stays.
void ControlPanel::TestFailed(Serialrelay* board)
{
    quillon::gui::ShowError("Check hardware board disconnected");
    if (board == activeboard.load())
        CleanupBoard();
    else
        DropBoard(board);
}

void ControlPanel::CleanupBoard()
{
    if (!DropBoard(activeboard.load()))
        return;
    CreateTestlayout();
    CreateTestControls(0, NOBOARD);
    AssignToNull();
}

void ControlPanel::StopTest()
{
    teststopper.requestStop();
    if (testworker.joinable())
        testworker.join();
}
