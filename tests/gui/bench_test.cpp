// The window's File menu on simulated boards: Open bench connects a bench
// file's boards and reports every one that failed in one message; Save bench
// writes the connected boards, and the saved file opens to the same boards.
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/tooltip.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench.h"
#include "boardgeometry.h"
#include "drawingcanva.h"
#include "guifixture.h"
#include "hidsim.h"
#include "process.h"

using namespace guitest;
using quillon::sim::BoardKind;
using G = GuiTestAccess;

namespace {

class Benches : public Window {
protected:
    std::string write(const std::string& name, const std::string& text)
    {
        const auto path = (dir / name).string();
        std::ofstream(path) << text;
        return path;
    }
    void menu(int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(frame);
        frame->ProcessWindowEvent(event);
        pump(50);
    }
    std::string toolTip(int relay)
    {
        wxToolTip* tip = G::relayButton(panel, relay) ? G::relayButton(panel, relay)->GetToolTip() : nullptr;
        return tip ? tip->GetTip().utf8_string() : std::string();
    }

    testsupport::TempDir temp;
    const std::filesystem::path dir{temp.path()};
};

TEST_F(Benches, TheMenuBarHoldsFileAndHelp)
{
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "File");
    EXPECT_EQ(bar->GetMenuLabelText(1), "Help");
    for (int id : {wxID_OPEN, wxID_SAVE, wxID_EXIT, wxID_ABOUT})
        EXPECT_NE(bar->FindItem(id), nullptr) << id;
    EXPECT_EQ(bar->FindItem(wxID_OPEN)->GetItemLabelText(), "Open bench...");
    EXPECT_EQ(bar->FindItem(wxID_SAVE)->GetItemLabelText(), "Save bench...");

    // Open and Save ask for a file; cancelled, they do nothing.
    struct Hook : wxModalDialogHook {
        std::vector<long> styles;
        // Any answer but wxID_NONE keeps the dialog off the screen and becomes the result of
        // ShowModal, so the test never waits for a user. Dialogs that are not file dialogs are
        // cancelled as well, but leave no style behind.
        int Enter(wxDialog* dialog) override
        {
            if (auto* f = dynamic_cast<wxFileDialog*>(dialog))
                styles.push_back(f->GetWindowStyle());
            return wxID_CANCEL;
        }
        void Exit(wxDialog*) override {}
    } hook;
    // A registered hook sees every modal dialog of the application, so it is in place for these
    // two commands alone.
    hook.Register();
    menu(wxID_OPEN);
    menu(wxID_SAVE);
    hook.Unregister();
    // Both entries are read by index below, so a wrong count has to end the test here.
    ASSERT_EQ(hook.styles.size(), 2u);
    EXPECT_TRUE(hook.styles[0] & wxFD_OPEN);
    EXPECT_TRUE(hook.styles[1] & wxFD_SAVE);
    EXPECT_TRUE(hook.styles[1] & wxFD_OVERWRITE_PROMPT);
    EXPECT_TRUE(messages.empty());

    // The box does not open: the message handler set by Window::SetUp records its text and title
    // instead.
    menu(wxID_ABOUT);  // the logo's box
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Contact Information");
    // Nothing was connected at start-up.
    EXPECT_TRUE(rows().empty());
}

TEST_F(Benches, OpenConnectsEveryBoardItCanAndNamesEveryOneThatFailed)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    auto& birch = addSim(BoardKind::Birch, 8);
    // Two modules share one serial and differ in channel count and USB port, so only the port can
    // tell which one a bench entry means.
    setModules({{"QAAMZ", 2, {}, "1-1.4"}, {"QAAMZ", 4, {}, "1-1.5"}});
    // Three entries can connect and three cannot: twin names a port without a module, door and
    // wrong name paths that do not exist. The ~ in a list of relay names leaves that relay
    // unnamed, so buzzer still belongs to relay 3.
    const std::string bench = write(
        "bench.yaml",
        "boards:\n"
        "  - {name: pumps, type: alder, device: '" + nameOf(alder) + "', relay-names: [pump, valve]}\n"
        "  - {name: lights, type: birch, device: '" + nameOf(birch) + "', relays: 8}\n"
        "  - {name: right, type: cedar, serial: QAAMZ, usb-port: 1-1.5, relay-names: [fan, ~, buzzer]}\n"
        "  - {name: twin, type: cedar, serial: QAAMZ, usb-port: 1-1.7}\n"
        "  - {name: door, type: dogwood, device: '" + (dir / "unplugged").string() + "'}\n"
        "  - {name: wrong, type: birch, device: '" + nameOf(birch) + "-gone', relays: 4}\n");

    G::openBench(frame, bench);

    EXPECT_EQ(rows(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(rows(2), (std::vector<std::string>{"ALDER-BOARD", "BIRCH-BOARD", "CEDAR-BOARD"}));
    // The entry for the cedar board gives no relay count, so its 4 shows that the module at 1-1.5
    // was taken and not the 2-channel one listed before it.
    EXPECT_EQ(rows(3), (std::vector<std::string>{"4", "8", "4"}));  // the 4-channel twin, at 1-1.5
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Error");
    const std::string& text = messages[0].text;
    // Finding the text at position 0 means that the message starts with it.
    EXPECT_EQ(text.rfind("These boards of the bench did not connect:\n", 0), 0u) << text;
    EXPECT_NE(text.find("twin: no HID module at USB port 1-1.7"), std::string::npos) << text;
    EXPECT_NE(text.find("door: no device " + (dir / "unplugged").string()), std::string::npos) << text;
    EXPECT_NE(text.find("wrong: no device " + nameOf(birch) + "-gone"), std::string::npos) << text;
    // A board that did connect must not turn up in the list of failures.
    EXPECT_EQ(text.find("pumps"), std::string::npos) << text;

    // Relay names are the Manual page's tooltips.
    doubleClickRow(G::list(frame), 2);
    EXPECT_EQ(toolTip(1), "fan");
    EXPECT_EQ(toolTip(2), "");
    EXPECT_EQ(toolTip(3), "buzzer");
    // Going back to the first row must replace the tooltips of the board shown before. This board
    // names two of its four relays, so relay 4 has none.
    doubleClickRow(G::list(frame), 0);
    EXPECT_EQ(toolTip(1), "pump");
    EXPECT_EQ(toolTip(4), "");

    // Opened again: the boards are there already, and a file with a fault
    // connects nothing.
    messages.clear();
    G::openBench(frame, write("bad.yaml", "boards:\n  - {name: x, type: alder}\n"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "The bench file was not opened:\n" + (dir / "bad.yaml").string() +
                                    ":2: board x: device: missing (a path such as /dev/serial/by-id/...)");
    // The three boards from the first bench are still connected; a rejected file takes nothing
    // away either.
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(Benches, ASavedBenchOpensToTheSameBoards)
{
    auto& alder = addSim(BoardKind::Alder, 8);
    auto& dogwood = addSim(BoardKind::Dogwood, 16);
    setModules({{"QAAMZ", 2, {}, "1-1.4"}, {"QAAMZ", 4, {}, "1-1.5"}});
    // add() picks the device from the window's list and fails if it is not there, so the list is
    // read again once the boards exist.
    refresh();
    // By hand, and from a bench.
    add("ALDER-BOARD", nameOf(alder), "");
    add("CEDAR-BOARD", moduleName("QAAMZ"), "");  // the first one listed: 1-1.4
    // This board alone comes with a bench name and a relay name, which the saved file has to carry
    // along.
    G::openBench(frame, write("part.yaml", "boards:\n  - {name: door, type: dogwood, device: '" +
                                               nameOf(dogwood) + "', relay-names: [lock]}\n"));
    ASSERT_EQ(rows().size(), 3u);
    // The text after << is evaluated only when the assertion fails, so messages[0] is not touched
    // while the list is empty.
    ASSERT_TRUE(messages.empty()) << messages[0].text;

    // Nothing has created the directory "saved", so saving has to make it.
    const std::string saved = (dir / "saved" / "bench.yaml").string();
    G::saveBench(frame, saved);
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    // Reading the file with the loader checks what was written without going through the window
    // again.
    const auto loaded = quillon::loadBench(saved);
    ASSERT_TRUE(loaded.bench);
    ASSERT_EQ(loaded.bench->boards.size(), 3u);
    const auto& b = loaded.bench->boards;
    EXPECT_EQ(b[0].type, ALDERBOARD);
    EXPECT_EQ(b[0].device, nameOf(alder));
    // The count was left open when the board was added, so this 8 was not typed by anyone.
    EXPECT_EQ(b[0].relays, 8);
    EXPECT_EQ(b[1].type, CEDARBOARD);
    EXPECT_EQ(b[1].serial, "QAAMZ");
    // The serial fits both twins; without the port the file could not say which one was connected.
    EXPECT_EQ(b[1].usbPort, "1-1.4");
    EXPECT_EQ(b[2].name, "door");
    EXPECT_EQ(b[2].relayNames, std::vector<std::string>{"lock"});

    // Every board removed, the twins replugged the other way round, the ALDER
    // board powered off and on: the file brings back the same three.
    for (int i = 0; i < 3; ++i) {
        // The rows below move up after each removal, so the next board to remove is at row 0 every
        // time.
        G::list(frame)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        press(G::removeButton(frame));
    }
    ASSERT_TRUE(rows().empty());
    // The 4-channel twin now comes first. Taking the first module with the right serial would show
    // 4 in the second row, while matching the port shows 2.
    setModules({{"QAAMZ", 4, {}, "1-1.5"}, {"QAAMZ", 2, {}, "1-1.4"}});
    alder.powerCycle();
    messages.clear();
    G::openBench(frame, saved);
    EXPECT_TRUE(messages.empty()) << messages[0].text;
    EXPECT_EQ(rows(2), (std::vector<std::string>{"ALDER-BOARD", "CEDAR-BOARD", "DOGWOOD-BOARD"}));
    EXPECT_EQ(rows(3), (std::vector<std::string>{"8", "2", "16"}));

    // A file that cannot be written is reported, naming it.
    std::ofstream(dir / "plain") << "x";
    // "plain" is a regular file, so no directory or file can be made beneath it, whatever rights
    // the test runs with.
    G::saveBench(frame, (dir / "plain" / "bench.yaml").string());
    ASSERT_EQ(messages.size(), 1u);
    // Only the start is compared: what follows the path is left open.
    EXPECT_EQ(messages[0].text.rfind("The bench file was not saved:\n" + (dir / "plain" / "bench.yaml").string(), 0),
              0u)
        << messages[0].text;
}

TEST_F(Benches, OpenAndSaveSayWhatTheyDidAndNameTheBenchBoards)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    auto& dogwood = addSim(BoardKind::Dogwood, 16);
    // No relay counts: both types know their own.
    const std::string bench = write("bench.yaml", "boards:\n"
                                                  "  - {name: pumps, type: alder, device: '" + nameOf(alder) + "'}\n"
                                                  "  - {name: door, type: dogwood, device: '" + nameOf(dogwood) +
                                                      "'}\n"
                                                  "  - {name: gone, type: dogwood, device: '" +
                                                      (dir / "unplugged").string() + "'}\n");
    G::openBench(frame, bench);
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(), "Opened bench " + bench + ": 2 of 3 boards connected");
    ASSERT_EQ(messages.size(), 1u);  // naming the board that did not connect
    messages.clear();

    // The row under the mouse names its bench board; the columns stay as
    // they were.
    wxListCtrl* list = G::list(frame);
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(1, rect));
    wxUIActionSimulator ui;
    ui.MouseMove(list->ClientToScreen(wxPoint(rect.x + 40, rect.y + rect.height / 2)));
    const wxString tip = "door: " + wxString::FromUTF8(nameOf(dogwood));
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (wxWindow* child : list->GetChildren())
                if (child->GetToolTipText() == tip)
                    return true;
            return false;
        },
        2000));

    const std::string saved = (dir / "saved.yaml").string();
    G::saveBench(frame, saved);
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(), "Saved 2 boards to " + saved);
    std::stringstream text(testsupport::readFile(saved));
    // Every board's count is written, and the comment points at what an
    // installed system has.
    EXPECT_NE(text.str().find("relays: 4\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("relays: 16\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("man 5 quillon-bench"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("docs/"), std::string::npos) << text.str();

    // Save starts in the default bench's directory, made if need be.
    const std::filesystem::path config = dir / "config";
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string kept = before != nullptr ? before : "";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    struct Hook : wxModalDialogHook {
        wxString directory;
        int Enter(wxDialog* dialog) override
        {
            if (auto* f = dynamic_cast<wxFileDialog*>(dialog))
                directory = f->GetDirectory();
            return wxID_CANCEL;
        }
        void Exit(wxDialog*) override {}
    } hook;
    hook.Register();
    menu(wxID_SAVE);
    hook.Unregister();
    if (before != nullptr)
        ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(hook.directory.utf8_string(), (config / "quillon").string());
    EXPECT_TRUE(std::filesystem::is_directory(config / "quillon"));
}

// A bench board's interlocks and limits hold on the Manual page: a click
// on a grouped relay goes break before make, the tooltips say so, and a
// relay on for its limit is switched off and shown off.
TEST_F(Benches, TheManualPageKeepsInterlocksAndLimits)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    G::openBench(frame, write("ruled.yaml", "boards:\n  - {name: drive, type: alder, device: '" + nameOf(alder) +
                                                "', relay-names: [fwd, rev, heat], interlocks: [[fwd, rev]], "
                                                "interlock-delay: 150ms, max-on: {heat: 1s}}\n"));
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    doubleClickRow(G::list(frame), 0);
    EXPECT_EQ(toolTip(1), "fwd\ninterlock group [fwd, rev]");
    EXPECT_EQ(toolTip(3), "heat\nswitched off after 1s on");
    EXPECT_EQ(toolTip(4), "");
    auto label = [&](int relay) { return G::relayState(panel, relay)->GetLabel().utf8_string(); };
    // Marked on the page itself, not only in the tooltips.
    EXPECT_EQ(G::ruleMark(panel, 1), "interlock");
    EXPECT_EQ(G::ruleMark(panel, 2), "interlock");
    EXPECT_EQ(G::ruleMark(panel, 3), "max 1s");
    EXPECT_EQ(G::ruleMark(panel, 4), "");
    auto status = [this] { return frame->GetStatusBar()->GetStatusText(0).utf8_string(); };

    alder.clearReceived();
    click(G::relayButton(panel, 1));
    click(G::relayButton(panel, 2));
    // Every byte is the relay register, a cleared bit a relay on.
    const auto bytes = alder.received();
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(~bytes[0].byte & 0x0F, 0b01);
    EXPECT_EQ(~bytes[1].byte & 0x0F, 0b00) << "fwd off in a write of its own";
    EXPECT_EQ(~bytes[2].byte & 0x0F, 0b10);
    EXPECT_GE(bytes[2].at - bytes[1].at, std::chrono::milliseconds(150));
    EXPECT_EQ(label(1), "OFF");
    EXPECT_EQ(label(2), "ON");
    EXPECT_EQ(status(), "K2 on: its interlock group [fwd, rev] goes off first");

    click(G::relayButton(panel, 3));
    EXPECT_EQ(label(3), "ON");
    const auto on = std::chrono::steady_clock::now();
    EXPECT_EQ(G::ruleMark(panel, 3), "off in 1s");
    shot("manual-interlock-limit");
    EXPECT_TRUE(pumpUntil([&] { return label(3) == "OFF"; }, 10000)) << "the page shows the limit's write";
    EXPECT_GE(std::chrono::steady_clock::now() - on, std::chrono::milliseconds(800));
    EXPECT_EQ(alder.relays(), (std::vector<int>{0, 1, 0, 0}));
    // Why it went off is said.
    EXPECT_EQ(status(), "Board 0: heat reached its on-time limit (1s) and was switched off");
    EXPECT_EQ(G::ruleMark(panel, 3), "max 1s");
    EXPECT_TRUE(messages.empty());
}

// An HID module another program switched: a click plans from what the
// module holds, so its grouped relay goes off before the clicked one goes
// on, and the page shows it.
TEST_F(Benches, TheManualPagePlansFromWhatAModuleHolds)
{
    setModules({{"QHID4", 4, {}}});
    G::openBench(frame, write("module.yaml", "boards:\n  - {name: lamp, type: cedar, serial: QHID4, "
                                             "interlocks: [[1, 2]], interlock-delay: 0ms}\n"));
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    doubleClickRow(G::list(frame), 0);
    ASSERT_NE(G::relayButton(panel, 2), nullptr);
    setModules({{"QHID4", 4, {1, 0, 0, 1}}});  // another program's relays 1 and 4

    click(G::relayButton(panel, 2));
    EXPECT_EQ(quillon::sim::readHidState(hidStatePath()).at(0).state, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(G::relayState(panel, 1)->GetLabel(), "OFF");
    EXPECT_EQ(G::relayState(panel, 2)->GetLabel(), "ON");
    EXPECT_EQ(G::relayState(panel, 4)->GetLabel(), "ON");
    EXPECT_TRUE(messages.empty());
}

// Every relay count a board type's row allows opens from a bench file with
// its drawing and a "Toggle" on every box, and the last relay's toggle
// switches that relay on the board.
TEST_F(Benches, EveryCountOfEveryTypeOpensWithItsDrawingAndToggles)
{
    struct Opened {
        relayboard type;
        int relays;
        quillon::sim::SimBoard* sim;  // nullptr for a module
        std::string serial;
    };
    std::vector<Opened> opened;
    std::vector<quillon::sim::HidModule> modules;
    std::string yaml = "boards:\n";
    for (const quillon::BoardProfile& p : quillon::boardProfiles)
        for (int relays : p.relayCounts) {
            Opened o{p.type, relays, nullptr, {}};
            const std::string name = std::string(p.shortName) + std::to_string(relays);
            if (p.transport == quillon::Transport::Hid) {
                o.serial = "CED" + std::to_string(10 + relays);
                modules.push_back({o.serial, relays, {}, "1-2." + std::to_string(relays)});
                yaml += "  - {name: " + name + ", type: cedar, serial: " + o.serial + "}\n";
            } else {
                o.sim = &addSim(static_cast<BoardKind>(p.type), relays);
                yaml += "  - {name: " + name + ", type: " + std::string(p.shortName) + ", device: '" +
                        nameOf(*o.sim) + "'" +
                        (p.countSource == quillon::RelayCountSource::Operator ? ", relays: " + std::to_string(relays)
                                                                               : std::string()) +
                        "}\n";
            }
            opened.push_back(o);
        }
    setModules(modules);
    G::openBench(frame, write("every.yaml", yaml));
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    ASSERT_EQ(rows().size(), opened.size());

    for (std::size_t row = 0; row < opened.size(); ++row) {
        const Opened& o = opened[row];
        SCOPED_TRACE(std::string(quillon::screenName(o.type)) + " of " + std::to_string(o.relays));
        // More rows than the list shows: scrolled to, as the operator would.
        G::list(frame)->EnsureVisible(static_cast<long>(row));
        pump(50);
        doubleClickRow(G::list(frame), static_cast<long>(row));
        DrawingCanva* canva = G::canva(panel);
        ASSERT_NE(canva, nullptr);
        EXPECT_EQ(G::canvaRelays(canva), o.relays);
        const wxSize client = canva->GetClientSize();
        const auto boxes = quillon::boardBoxes(o.relays, o.type, client.x, client.y);
        ASSERT_EQ(boxes.size(), static_cast<std::size_t>(o.relays));
        std::size_t toggles = 0;
        for (wxWindow* child : canva->GetChildren())
            if (auto* button = dynamic_cast<wxButton*>(child); button && button->GetLabel() == "Toggle")
                ++toggles;
        EXPECT_EQ(toggles, boxes.size());
        wxButton* last = G::relayButton(panel, o.relays);
        ASSERT_NE(last, nullptr);
        for (const quillon::RelayBox& box : boxes)
            if (box.relay == o.relays) {
                EXPECT_NEAR(last->GetPosition().x, box.x + 65, 1);
                EXPECT_NEAR(last->GetPosition().y, box.y + 10, 1);
            }

        click(last);
        std::vector<int> expected(static_cast<std::size_t>(o.relays - 1), 0);
        expected.push_back(1);
        if (o.sim != nullptr) {
            EXPECT_EQ(o.sim->relays(), expected);
        } else {
            for (const auto& m : quillon::sim::readHidState(hidStatePath())) {
                if (m.serial == o.serial) {
                    EXPECT_EQ(m.state, expected);
                }
            }
        }
        EXPECT_EQ(G::relayState(panel, o.relays)->GetLabel(), "ON");
        if (o.type == BIRCHBOARD && (o.relays == 5 || o.relays == 15))
            shot("manual-birch-" + std::to_string(o.relays));
    }
    EXPECT_TRUE(messages.empty());
}

}  // namespace
