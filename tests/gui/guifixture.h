// What the window tests share: a main window on simulated boards, a recorder
// in place of the message box, event pumping and real mouse clicks.
#pragma once

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controlpanel.h"
#include "drawingcanva.h"
#include "hidsim.h"
#include "mainframe.h"
#include "programsession.h"
#include "simboard.h"

// Reaches the window classes' private members (befriended by them).
class GuiTestAccess {
public:
    static ControlPanel* panel(MainFrame* f) { return f->controlpanel; }
    static quillon::ProgramSession* programSession(ControlPanel* p) { return p->program; }
    static bool threadStarted(ControlPanel* p) { return p->threadstarted; }
    static bool testWorkerDone(ControlPanel* p) { return p->testworkerdone.load(); }
    static wxListCtrl* list(MainFrame* f) { return f->relaylist; }
    static wxComboBox* type(MainFrame* f) { return f->boardtype; }
    static wxComboBox* port(MainFrame* f) { return f->port; }
    static wxComboBox* count(MainFrame* f) { return f->boardrelaynumber; }
    static wxButton* addButton(MainFrame* f) { return f->addbutton; }
    static wxButton* removeButton(MainFrame* f) { return f->clearbutton; }
    static wxWindow* manualButton(MainFrame* f) { return f->manualmodebutton; }
    static wxWindow* testModeButton(MainFrame* f) { return f->testmodebutton; }
    static wxWindow* logoButton(MainFrame* f) { return f->logobutton; }
    static wxWindow* programmerModeButton(MainFrame* f) { return f->progammermodebutton; }
    // The three mode buttons (Manual, Programmer, Test) and their own pictures.
    static wxBitmapButton* modeButton(MainFrame* f, int i)
    {
        wxBitmapButton* const b[3] = {f->manualmodebutton, f->progammermodebutton, f->testmodebutton};
        return b[i];
    }
    static const wxBitmap& modeImage(MainFrame* f, int i) { return f->modeimages[i]; }
    static wxPanel* mainPanel(MainFrame* f) { return f->mainpanel; }
    static wxPanel* menu(MainFrame* f) { return f->menupanel; }
    static int manual(MainFrame* f) { return f->manual; }
    static int test(MainFrame* f) { return f->test; }
    static bool testStarted(MainFrame* f) { return f->teststarted.load(); }
    static const onlinedev& devices(MainFrame* f) { return f->dev; }
    static void openBench(MainFrame* f, const std::string& path) { f->OpenBench(path); }
    static void saveBench(MainFrame* f, const std::string& path) { f->SaveBench(path); }

    static wxButton* relayButton(ControlPanel* p, int n) { return p->RelayButton(n); }
    static wxStaticText* relayState(ControlPanel* p, int n) { return p->RelayState(n); }
    // The mark at the foot of relay n's box; "" when it has none.
    static std::string ruleMark(ControlPanel* p, int n)
    {
        const auto i = static_cast<std::size_t>(n - 1);
        return i < p->rulemarks.size() && p->rulemarks[i] ? p->rulemarks[i]->GetLabel().utf8_string() : "";
    }
    static DrawingCanva* canva(ControlPanel* p) { return p->canva; }
    static wxPanel* testPanel(ControlPanel* p) { return p->testpanel; }
    static wxPanel* display(ControlPanel* p) { return p->displayPanel; }
    static wxStaticText* relayText(ControlPanel* p) { return p->testrelaytext; }
    static wxButton* testButton(ControlPanel* p) { return p->testButton; }
    static Serialrelay* active(ControlPanel* p) { return p->activeboard.load(); }
    static int canvaRelays(DrawingCanva* c) { return c->canvatype; }
    static relayboard canvaBoard(DrawingCanva* c) { return c->board; }
};

namespace guitest {

std::string& hidStatePath();

struct Message {
    std::string text;
    std::string title;
    long style;
};

// Runs the event loop for `ms`.
void pump(int ms);
// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
bool pumpUntil(const std::function<bool()>& done, int ms = 5000);
// A real click (XTest) in the middle of `w`, then lets the handler run.
void click(wxWindow* w);
void clickRow(wxListCtrl* list, long row);
void doubleClickRow(wxListCtrl* list, long row);
// A button event sent straight to the handler (for what needs no real click).
void press(wxWindow* w);
void press(wxWindow* parent, int id);

quillon::sim::BoardConfig config(quillon::sim::BoardKind kind, int relays);

// Every non-blank static text under `page` stands out from its parent's
// background by the usual contrast ratio for reading (4.5, or 3 for large
// text).
void expectReadableTexts(wxWindow* page);

// What a window shows on the screen: its most common colour (what the text
// is drawn on), the colour that stands out most from it (the text), and the
// contrast ratio between the two.
struct ScreenText {
    wxColour background;
    wxColour text;
    double ratio = 0;
};
ScreenText readOnScreen(wxWindow* w);

class Window : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Boards and modules the next device discovery lists.
    quillon::sim::SimBoard& addSim(quillon::sim::BoardKind kind, int relays);
    void setModules(const std::vector<quillon::sim::HidModule>& modules);
    void refresh();
    // Connects a new simulated ALDER-BOARD, opens the Test page and presses
    // "Test" on it; the board's record starts with the test's first write.
    quillon::sim::SimBoard& startAlderTest(int relays);
    // Chooses entries (empty: none) and presses "Add" (real click when `real`).
    void add(const std::string& type, const std::string& device, const std::string& count,
             bool real = false);
    // The device-list name of simulated board `sim` or module `serial`.
    std::string nameOf(const quillon::sim::SimBoard& sim);
    std::string moduleName(const std::string& serial);
    std::vector<std::string> rows(int column = 0);
    std::vector<std::string> texts();  // message texts so far
    void shot(const std::string& name);

    MainFrame* frame = nullptr;
    ControlPanel* panel = nullptr;
    std::vector<std::unique_ptr<quillon::sim::SimBoard>> sims;
    // More serial device paths for discovery (links to simulated boards).
    std::vector<std::string> extraDevices;
    std::vector<Message> messages;
};

}  // namespace guitest
