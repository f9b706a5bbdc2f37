// The Programmer page on simulated boards: its messages, the mapping, runs
// started and stopped from the window, what the boards receive, the run-state
// lines, and the lifetime of dropped programs and of the workers.
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/uiaction.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "guifixture.h"
#include "guisupport.h"
#include "process.h"

using namespace guitest;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;
using G = GuiTestAccess;
using namespace std::chrono_literals;

namespace {

// A fits a board of 4 relays and B one of 8, so a test can map both or provoke a mismatch. A loops
// until it is stopped; B ends after its single write. The two timebases and loop flags also
// differ, which lets the program list be checked cell by cell.
const char* const kTwoPrograms = R"(config:
  - {board: A, relaynumber: 4, timebase: ms, loop: true}
  - {board: B, relaynumber: 8, timebase: s, loop: false}
program:
  - board: A
    instructions:
      - {inst: all, state: 1}
      - {inst: time, delay: 30}
  - board: B
    instructions:
      - {inst: all, state: 1}
)";

// Configs A and B, programs A and C: pairing fails, both rows are shown.
const char* const kPairingFails = R"(config:
  - {board: A, relaynumber: 4, timebase: ms, loop: false}
  - {board: B, relaynumber: 4, timebase: ms, loop: false}
program:
  - board: A
    instructions:
      - {inst: all, state: 1}
  - board: C
    instructions:
      - {inst: all, state: 1}
)";

// A 4-relay loop that writes all the time: all on, all off.
const char* const kBusyLoop = R"(config:
  - {board: A, relaynumber: 4, timebase: ms, loop: true}
program:
  - board: A
    instructions:
      - {inst: all, state: 1}
      - {inst: time, delay: 20}
      - {inst: all, state: 0}
      - {inst: time, delay: 20}
)";

// `instructions` is pasted under "    instructions:" as it is, so each of its lines needs the
// deeper indent of six spaces and its own newline; otherwise the YAML nests wrongly.
std::string RelayProgram(int relays, bool loop, const std::string& instructions)
{
    return "config:\n  - {board: A, relaynumber: " + std::to_string(relays) +
           ", timebase: ms, loop: " + (loop ? "true" : "false") + "}\nprogram:\n  - board: A\n" +
           "    instructions:\n" + instructions;
}

// The source directory is a macro fixed when the tests are built, so the example is found from
// whatever directory they run in.
std::filesystem::path ExampleFile(const char* name)
{
    return std::filesystem::path(QUILLON_SOURCE_DIR) / "examples" / name;
}

// Works the page as an operator would, but mostly through press. Controls are looked up again by
// id or window name at each use, because tests leave and re-enter the page and a stored pointer
// could outlive its control.
class Programmer : public Window {
protected:
    std::string file(const std::string& name, const std::string& yaml)
    {
        const auto path = dir / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a load reads it.
        std::ofstream(path) << yaml;
        return path.string();
    }

    // Connects a simulated board; returns it. Board numbers follow the calls.
    SimBoard& connect(BoardKind kind, int relays)
    {
        // The board has to exist before the refresh, which is what puts its path into the device
        // box. Birch alone is added with a relay count; for the other types the count box is left
        // without a choice.
        SimBoard& sim = addSim(kind, relays);
        refresh();
        if (kind == BoardKind::Alder)
            add("ALDER-BOARD", nameOf(sim), "");
        else if (kind == BoardKind::Birch)
            add("BIRCH-BOARD", nameOf(sim), std::to_string(relays));
        else
            add("DOGWOOD-BOARD", nameOf(sim), "");
        // Looks at the whole record, so a message left over from an earlier step fails here too.
        // Callers clear `messages` before they connect another board.
        EXPECT_TRUE(messages.empty()) << "connecting failed";
        // What the tests look at starts after the handshake.
        sim.clearReceived();
        return sim;
    }

    // Also used while the page is already open: pressing the mode button again drops the loaded
    // program and starts with an empty page.
    void enter() { press(frame, progammermodebuttonId); }
    wxWindow* button(int id) { return panel->FindWindow(id); }
    wxListCtrl* list(const char* name)
    {
        return dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName(name, panel));
    }
    wxTextCtrl* pathField() { return dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("filepath", panel)); }
    std::string runState()
    {
        auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("runstate", panel));
        return text ? text->GetLabel().utf8_string() : "<no page>";
    }

    // Loads and waits until the page shows the result (the file is read off
    // the window's thread).
    void load(const std::string& path)
    {
        // The press starts the reading and returns; the result arrives through the event loop, so
        // the wait has to pump. When nothing is being read the condition holds already and the
        // wait ends after one round.
        pathField()->SetValue(wxString::FromUTF8(path));
        press(panel, loadButtonID);
        ASSERT_TRUE(pumpUntil([this] { return !panel->ProgramLoading(); }, 20000));
    }
    void map(int board)
    {
        // Stands for selecting the board in the board list. The number is passed on unchecked, so
        // a test can also name a board that was removed or never existed.
        panel->SelectedItem(board);
        press(panel, addButtonID);
    }
    void free() { press(panel, blankButtonID); }
    void start() { press(panel, startButtonID); }
    void stop() { press(panel, stopButtonID); }

    // Indexed by row, then by column, with the texts as the list shows them.
    static std::vector<std::vector<std::string>> cells(wxListCtrl* l)
    {
        std::vector<std::vector<std::string>> out;
        for (long r = 0; r < l->GetItemCount(); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < l->GetColumnCount(); ++c)
                row.push_back(l->GetItemText(r, c).utf8_string());
            out.push_back(row);
        }
        return out;
    }
    static std::vector<std::string> column(wxListCtrl* l, int c)
    {
        std::vector<std::string> out;
        for (const auto& row : cells(l))
            out.push_back(row[static_cast<std::size_t>(c)]);
        return out;
    }
    std::vector<std::string> column0(const char* name) { return column(list(name), 0); }

    // Waits until the board has received nothing for `quiet`.
    static void settle(const SimBoard& sim, std::chrono::milliseconds quiet = 300ms)
    {
        // Compares the byte count from one quiet period to the next, for at most 100 periods: 30 s
        // with the default of 300 ms. A pause in a running program that is longer than `quiet`
        // looks like silence, so callers follow up with grows() where the difference matters.
        std::size_t seen = sim.receivedBytes().size();
        for (int i = 0; i < 100; ++i) {
            pump(static_cast<int>(quiet.count()));
            const std::size_t now = sim.receivedBytes().size();
            if (now == seen)
                return;
            seen = now;
        }
        ADD_FAILURE() << "the board never went quiet";
    }
    // True when more bytes arrive within `ms`.
    static bool grows(const SimBoard& sim, int ms)
    {
        // The baseline is taken at the call, so earlier bytes don't count. A true answer comes
        // with the first new byte; a false one costs the full `ms`.
        const std::size_t before = sim.receivedBytes().size();
        return pumpUntil([&] { return sim.receivedBytes().size() > before; }, ms);
    }

    // Declared before `dir`, which reads its path: members are initialised in the order of
    // declaration.
    testsupport::TempDir temp;
    const std::filesystem::path dir{temp.path()};
};

// ------------------------------------------------------------------ the page

TEST_F(Programmer, ThirdModeButtonOpensThePageBetweenManualAndTest)
{
    // Found by id from the frame, since the mode buttons belong to the menu and not to the page.
    // The comparisons of x below fix the order Manual, Programmer, Test.
    wxWindow* prog = frame->FindWindow(progammermodebuttonId);
    ASSERT_NE(prog, nullptr);
    EXPECT_NE(dynamic_cast<wxBitmapButton*>(prog), nullptr);
    EXPECT_EQ(prog->GetParent(), G::menu(frame));
    EXPECT_EQ(prog->GetSize(), wxSize(75, 75));
    EXPECT_LT(G::manualButton(frame)->GetPosition().x, prog->GetPosition().x);
    EXPECT_LT(prog->GetPosition().x, G::testModeButton(frame)->GetPosition().x);

    // A real click shows that the button can be reached with the pointer, which press would not.
    click(prog);
    ASSERT_NE(button(loadButtonID), nullptr);
    // Both flags at 0: neither the Manual nor the Test page counts as open.
    EXPECT_EQ(G::manual(frame), 0);
    EXPECT_EQ(G::test(frame), 0);

    const std::pair<int, const char*> buttons[] = {
        {browseButtonID, "Browse..."}, {loadButtonID, "Load"},   {addButtonID, "Add"},
        {clearButtonID, "Clear"},      {blankButtonID, "Free"},  {startButtonID, "Start"},
        {stopButtonID, "Stop"}};
    for (const auto& [id, label] : buttons) {
        ASSERT_NE(button(id), nullptr) << label;
        EXPECT_EQ(button(id)->GetLabel(), label);
    }
    // GetColumn fills in just the fields named by the mask; without wxLIST_MASK_TEXT the heading
    // would come back empty.
    auto headings = [](wxListCtrl* l) {
        std::vector<std::string> out;
        for (int c = 0; c < l->GetColumnCount(); ++c) {
            wxListItem item;
            item.SetMask(wxLIST_MASK_TEXT);
            l->GetColumn(c, item);
            out.push_back(item.GetText().utf8_string());
        }
        return out;
    };
    EXPECT_EQ(headings(list("programs")), (std::vector<std::string>{"Name", "Relaynumber", "Timebase", "loop"}));
    EXPECT_EQ(headings(list("hardware")),
              (std::vector<std::string>{"id", "port", "type", "relay number", "baudrate"}));
    EXPECT_EQ(headings(list("arrows")), std::vector<std::string>{"->"});
    EXPECT_EQ(list("arrows")->GetColumnWidth(0), 25);

    // Load at the left end; Free, Add, Clear at the right end; Start and
    // Stop share the bottom row half and half.
    const int width = panel->GetClientSize().x;
    EXPECT_LE(button(loadButtonID)->GetPosition().x, 10);
    EXPECT_GE(button(clearButtonID)->GetRect().GetRight(), width - 12);
    // A gap of more than 20 pixels shows that the free space lies between Load and the group on
    // the right.
    EXPECT_GT(button(blankButtonID)->GetPosition().x, button(loadButtonID)->GetRect().GetRight() + 20);
    EXPECT_LT(button(blankButtonID)->GetPosition().x, button(addButtonID)->GetPosition().x);
    EXPECT_LT(button(addButtonID)->GetPosition().x, button(clearButtonID)->GetPosition().x);
    // One pixel of tolerance, because an odd width can't be halved evenly.
    EXPECT_NEAR(button(startButtonID)->GetSize().x, button(stopButtonID)->GetSize().x, 1);
    EXPECT_GT(button(startButtonID)->GetSize().x, width / 3);
    EXPECT_EQ(runState(), "");
    expectReadableTexts(panel);
    EXPECT_TRUE(messages.empty());
    shot("programmer-empty");
}

// The modal hook gets the dialog before it is shown, notes how it was set up and cancels it, so no
// one has to close a window during the test.
TEST_F(Programmer, BrowseAsksForAYamlFileAndKeepsThePathOnCancel)
{
    struct Hook : wxModalDialogHook {
        std::string title, wildcard;
        long style = 0;
        int Enter(wxDialog* dialog) override
        {
            if (auto* f = dynamic_cast<wxFileDialog*>(dialog)) {
                title = f->GetMessage().utf8_string();
                wildcard = f->GetWildcard().utf8_string();
                style = f->GetWindowStyle();
            }
            // A result other than wxID_NONE keeps wx from showing the dialog and becomes the
            // result of ShowModal. For the page this is the same as the operator pressing Cancel.
            return wxID_CANCEL;
        }
        void Exit(wxDialog*) override {}
    } hook;
    hook.Register();
    enter();
    pathField()->SetValue("/typed/path.yaml");
    press(panel, browseButtonID);
    // Enter ran inside the press, so the fields are filled by now. The hook is taken out before
    // the checks, so that dialogs opened later are not cancelled.
    hook.Unregister();
    EXPECT_EQ(hook.title, "Open file");
    EXPECT_EQ(hook.wildcard, "YAML files (*.yaml;*.yml)|*.yaml;*.yml");
    EXPECT_TRUE(hook.style & wxFD_OPEN);
    EXPECT_TRUE(hook.style & wxFD_FILE_MUST_EXIST);
    EXPECT_EQ(pathField()->GetValue(), "/typed/path.yaml");
    // Cancelling must not load the typed path either.
    EXPECT_TRUE(list("programs")->GetItemCount() == 0);
}

// The cells are the file's own values, except that the loop flag is spelled True or False.
TEST_F(Programmer, LoadShowsOneRowPerProgram)
{
    enter();
    load(file("two.yaml", kTwoPrograms));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(cells(list("programs")), (std::vector<std::vector<std::string>>{
                                           {"A", "4", "ms", "True"}, {"B", "8", "s", "False"}}));
    // Fitted to the content: no heading or cell is cut.
    for (int c = 0; c < 4; ++c)
        EXPECT_GE(list("programs")->GetColumnWidth(c), 20) << c;
    shot("programmer-loaded");
}

// ------------------------------------------------------------ the messages

const char* const kMissing = "<missing>";

// One row of the message table: the boards to connect, the file to load, the steps to take, and
// then the expected messages in order and the expected mapping. An empty message list means that
// the steps must pass silently.
struct Case {
    const char* name;
    std::vector<std::pair<BoardKind, int>> boards;
    const char* yaml;  // null: nothing to load; "": an empty path; kMissing: no such file
    // Steps: "load", "free", "add N" (board N selected), "start", "stop",
    // "clear", "remove N" (board N removed from the board list).
    std::vector<std::string> steps;
    // Compared whole and in order, so an additional message fails the case as well.
    std::vector<std::string> messages;
    std::vector<std::string> hardware;  // column 0 of the mapping afterwards
};

// "add" and "free" each fill the next open row. In EveryRowMapped, board 0 takes row A and board 1
// row B, so the third add and the free each bring "All boards mapped". In RelayCountsDiffer, board
// 1 with 4 relays meets row B, which needs 8: it is refused and the mapping stays at "0".
const Case kCases[] = {
    {"EmptyPathFailsToLoad", {}, "", {"load"}, {"Error: Fail to load file check syntax"}, {}},
    {"SamePathTwiceIsAlreadyLoaded", {}, kTwoPrograms, {"load", "load"}, {"File allready loaded"}, {}},
    {"FailedPathTwiceIsAlreadyLoaded",
     {},
     kMissing,
     {"load", "load"},
     {"Error: Fail to load file check syntax", "File allready loaded"},
     {}},
    {"MappingBeforeLoading",
     {{BoardKind::Alder, 4}},
     nullptr,
     {"free", "add 0"},
     {"Please load a program file before mapping", "Please load a program file before mapping"},
     {}},
    {"AddWithoutBoards", {}, kTwoPrograms, {"load", "add 0"}, {"Please connect a board"}, {}},
    {"AddOfARemovedBoard",
     {{BoardKind::Alder, 4}},
     kTwoPrograms,
     {"load", "remove 0", "add 0"},
     {"Please select or connect a board"},
     {}},
    {"AddOfAnUnknownNumber", {{BoardKind::Alder, 4}}, kTwoPrograms, {"load", "add 7"},
     {"Please select or connect a board"}, {}},
    {"RelayCountsDiffer",
     {{BoardKind::Alder, 4}, {BoardKind::Alder, 4}},
     kTwoPrograms,
     {"load", "add 0", "add 1"},
     {"Hardware device not compatible\n\nRow 2 (B) needs a board of 8 relays; board 1 has 4."},
     {"0"}},
    {"SameBoardTwice",
     {{BoardKind::Alder, 4}, {BoardKind::Alder, 8}},
     kTwoPrograms,
     {"load", "add 0", "add 0"},
     {"Already mapped"},
     {"0"}},
    {"SameBoardTwiceWithAnotherInBetween",
     {{BoardKind::Alder, 4}, {BoardKind::Alder, 8}},
     "config:\n"
     "  - {board: A, relaynumber: 4, timebase: ms, loop: false}\n"
     "  - {board: B, relaynumber: 8, timebase: ms, loop: false}\n"
     "  - {board: C, relaynumber: 4, timebase: ms, loop: false}\n"
     "program:\n"
     "  - {board: A, instructions: []}\n"
     "  - {board: B, instructions: []}\n"
     "  - {board: C, instructions: []}\n",
     {"load", "add 0", "add 1", "add 0"},
     {"Already mapped"},
     {"0", "1"}},
    {"EveryRowMapped",
     {{BoardKind::Alder, 4}, {BoardKind::Alder, 8}},
     kTwoPrograms,
     {"load", "add 0", "add 1", "add 1", "free"},
     {"All boards mapped", "All boards mapped"},
     {"0", "1"}},
    {"StartWithoutMapping", {}, kTwoPrograms, {"load", "start"}, {"No hardware match defined"}, {}},
    {"StartWithEveryRowFree",
     {},
     kTwoPrograms,
     {"load", "free", "free", "start"},
     {"Failed to create threads"},
     {"Free", "Free"}},
    {"StopBeforeAnyStart", {}, kTwoPrograms, {"load", "stop"}, {"No program to stop"}, {}},
    {"StopWithNothingLoaded", {}, nullptr, {"stop"}, {"No program to stop"}, {}},
    {"ClearEmptiesTheMapping",
     {{BoardKind::Alder, 4}},
     kTwoPrograms,
     {"load", "add 0", "clear", "add 0"},
     {},
     {"0"}},
};

TEST_F(Programmer, EveryMessageInItsCase)
{
    // A loop in one test rather than a test per case: SCOPED_TRACE puts the case's name into each
    // failure below.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh page and fresh boards.
        TearDown();
        // SetUp and TearDown are called by hand here. The first TearDown ends the window that
        // gtest set up, and gtest's own call after the test ends the window of the last case.
        messages.clear();
        SetUp();
        for (const auto& [kind, relays] : c.boards)
            connect(kind, relays);
        enter();
        // From here on, just the messages of the steps are recorded.
        messages.clear();
        // Stays empty for a null and for an empty `yaml`. The two differ in their steps: the cases
        // with null have no "load".
        std::string path;
        // Compares pointers, not text, which works because the table holds kMissing itself.
        if (c.yaml == kMissing)
            path = (dir / "missing.yaml").string();
        else if (c.yaml != nullptr && *c.yaml != '\0')
            path = file("case.yaml", c.yaml);
        for (const std::string& step : c.steps) {
            if (step == "load") {
                load(path);
            } else if (step == "free") {
                free();
            } else if (step.rfind("add ", 0) == 0) {
                // Skips the four characters of "add ", so "add 7" selects board 7.
                map(std::stoi(step.substr(4)));
            } else if (step == "start") {
                start();
            } else if (step == "stop") {
                stop();
            } else if (step == "clear") {
                press(panel, clearButtonID);
            } else if (step.rfind("remove ", 0) == 0) {
                // This takes a row of the board list, not a board number. The two agree as long as
                // no board has been removed before.
                G::list(frame)->SetItemState(std::stoi(step.substr(7)), wxLIST_STATE_SELECTED,
                                             wxLIST_STATE_SELECTED);
                press(G::removeButton(frame));
            }
        }
        EXPECT_EQ(texts(), c.messages);
        for (const Message& m : messages) {
            EXPECT_EQ(m.title, "Error");
            EXPECT_EQ(m.style, wxOK | wxICON_ERROR);
        }
        EXPECT_EQ(column0("hardware"), c.hardware);
        // The arrows form a list of their own beside the mapping and have to keep one row for each
        // mapped row.
        EXPECT_EQ(list("arrows")->GetItemCount(), static_cast<int>(c.hardware.size()));
        for (const std::string& a : column0("arrows"))
            EXPECT_EQ(a, "->");
    }
}

// Created and then not started: the start's own message, after the one for
// creating that did not come, and the created workers leave the board.
TEST_F(Programmer, AStartThatFailsAfterTheWorkersWereCreatedSaysSo)
{
    // One board is enough: row A gets it and row B is set to Free, so there is exactly one worker
    // to be created.
    SimBoard& alder = connect(BoardKind::Alder, 4);
    enter();
    load(file("two.yaml", kTwoPrograms));
    map(0);
    free();
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    // The callback answers false, which makes the start fail at a point where the mapping is
    // already in order.
    G::programSession(panel)->onStarting([] { return false; });
    start();
    EXPECT_EQ(texts(), std::vector<std::string>{"Failed to start threads"});
    EXPECT_FALSE(G::threadStarted(panel));
    EXPECT_FALSE(G::programSession(panel)->running());
    settle(alder);
    // Program A would write about every 30 ms plus the time of the write, so 300 ms of silence
    // shows that its worker is gone.
    EXPECT_FALSE(grows(alder, 300)) << "a run that did not start goes on writing";

    // Nothing stands in the way the next time.
    messages.clear();
    // An empty function takes the refusal away again; the same mapping must now start without
    // being loaded or mapped anew.
    G::programSession(panel)->onStarting({});
    start();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(G::threadStarted(panel));
    EXPECT_TRUE(grows(alder, 2000));
    stop();
}

// ------------------------------------------------------------ the mapping

TEST_F(Programmer, MappedRowShowsTheBoard)
{
    // Two types of board, so that the type column can't be right by accident. Row 0 is checked
    // field by field and row 1 as a whole, including its device path.
    connect(BoardKind::Alder, 4);
    SimBoard& birch = connect(BoardKind::Birch, 8);
    enter();
    load(file("two.yaml", kTwoPrograms));
    map(0);
    map(1);
    EXPECT_TRUE(messages.empty());
    const auto rows = cells(list("hardware"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[0][2], "ALDER-BOARD");
    EXPECT_EQ(rows[0][3], "4");
    EXPECT_EQ(rows[0][4], "9600");
    EXPECT_EQ(rows[1], (std::vector<std::string>{"1", birch.devicePath(), "BIRCH-BOARD", "8", "9600"}));
    shot("programmer-mapped");
}

// The board comes from a bench file, because that is where relay names and interlock groups are
// given. The refusal has to come at Start, before a byte is written.
TEST_F(Programmer, StartIsRefusedForAProgramThatBreaksAnInterlock)
{
    SimBoard& alder = addSim(BoardKind::Alder, 4);
    GuiTestAccess::openBench(frame, file("bench.yaml", "boards:\n  - {name: drive, type: alder, device: '" +
                                                           nameOf(alder) +
                                                           "', relay-names: [fwd, rev], interlocks: [[fwd, rev]]}\n"));
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    // The board was not connected through connect(), so the bytes of connecting it are dropped
    // here.
    alder.clearReceived();
    enter();
    // k1 is still on when the second instruction switches k2 on. Relays 1 and 2 are named fwd and
    // rev, so the pair breaks the group at instruction 2, counted from 1, and the message uses the
    // names.
    load(file("both.yaml", R"(
config:
  - {board: A, relaynumber: 4, timebase: ms, loop: false}
program:
  - board: A
    instructions:
      - {inst: k1, state: 1}
      - {inst: k2, state: 1}
)"));
    map(0);
    start();
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "Error : A instruction 2: interlock group [fwd, rev]: fwd and rev cannot be on together"}));
    EXPECT_FALSE(grows(alder, 300)) << "nothing reaches the board";
}

// A Free row must be skipped without shifting the others: the board mapped after it belongs to
// program B, not to A.
TEST_F(Programmer, FreeThenAddRunsOnlyTheSecondProgram)
{
    SimBoard& first = connect(BoardKind::Alder, 4);
    SimBoard& second = connect(BoardKind::Alder, 4);
    enter();
    load(file("two.yaml", "config:\n"
                          "  - {board: A, relaynumber: 4, timebase: ms, loop: false}\n"
                          "  - {board: B, relaynumber: 4, timebase: ms, loop: false}\n"
                          "program:\n"
                          "  - {board: A, instructions: [{inst: all, state: 1}]}\n"
                          "  - {board: B, instructions: [{inst: k2, state: 1}]}\n"));
    first.clearReceived();
    second.clearReceived();
    // Takes row A out of the run; the add that follows therefore fills row B, with board 1.
    free();
    map(1);
    // "Free" and the type names show whole.
    for (int c : {0, 2})
        for (const std::string& text : column(list("hardware"), c))
            EXPECT_GE(list("hardware")->GetColumnWidth(c), list("hardware")->GetTextExtent(text).x + 8) << text;
    start();
    // Waits for the first byte before settle(), which would otherwise take the time before the
    // worker's first write for the quiet after it.
    ASSERT_TRUE(second.waitForBytes(1, 2000ms));
    settle(second);
    EXPECT_TRUE(messages.empty());
    // The first board has the right relay count but isn't mapped, so it must receive nothing.
    EXPECT_TRUE(first.receivedBytes().empty());
    // Relay 2 on, active-low.
    EXPECT_EQ(second.receivedBytes(), std::vector<std::uint8_t>{0x0D});
    // The Free row gets no line of its own in the run state.
    EXPECT_EQ(runState(), "B on board 1: ended");
}

// A failed pairing is reported but doesn't empty the page: the pair that matches stays usable
// beside a row that fits no board.
TEST_F(Programmer, PairingFailureStillMapsAndRunsTheMatchedProgram)
{
    SimBoard& four = connect(BoardKind::Alder, 4);
    connect(BoardKind::Alder, 8);
    enter();
    load(file("ac.yaml", kPairingFails));
    EXPECT_EQ(texts(), std::vector<std::string>{"Error : Please match configs and programs"});
    // Row 2 has no configuration, so its name and timebase are blank and its relay count is 0, a
    // number that no board in this test has.
    EXPECT_EQ(cells(list("programs")), (std::vector<std::vector<std::string>>{
                                           {"A", "4", "ms", "False"}, {"", "0", "", "False"}}));
    messages.clear();
    map(0);
    // No board fits the second row: only Free does.
    map(1);
    // Board 0 already holds row 1. The refusal before this one left row 2 open, so the free()
    // below still has a row to fill.
    map(0);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "Hardware device not compatible\n\nRow 2 (no configuration) needs a board of 0 relays; "
                           "board 1 has 8.",
                           "Already mapped"}));
    free();
    four.clearReceived();
    start();
    ASSERT_TRUE(four.waitForBytes(1, 2000ms));
    settle(four);
    // All four relays on, active-low: each of the four low bits is 0.
    EXPECT_EQ(four.receivedBytes(), std::vector<std::uint8_t>{0x00});
    // Still the two refusals from mapping; the start has added no message.
    EXPECT_EQ(texts().size(), 2u);
}

// -------------------------------------------------------------- the runs

TEST_F(Programmer, ClearDuringARunKeepsItRunningAndStopStillStops)
{
    // The looping program writes without end, so bytes that keep arriving show that the run is
    // alive and silence shows that it has stopped.
    SimBoard& sim = connect(BoardKind::Alder, 4);
    enter();
    load(file("busy.yaml", kBusyLoop));
    map(0);
    start();
    ASSERT_TRUE(sim.waitForBytes(2, 2000ms));
    press(panel, clearButtonID);
    // Clear empties the mapping and its arrows, while the program list keeps its row. The run does
    // not depend on the lists it was started from.
    EXPECT_EQ(list("hardware")->GetItemCount(), 0);
    EXPECT_EQ(list("arrows")->GetItemCount(), 0);
    EXPECT_EQ(list("programs")->GetItemCount(), 1);
    EXPECT_TRUE(grows(sim, 1000));
    stop();
    // Stop may leave a last write on its way; settle() lets it finish, so that grows() sees
    // nothing but new activity.
    settle(sim);
    EXPECT_FALSE(grows(sim, 300));
    EXPECT_TRUE(messages.empty());
}

TEST_F(Programmer, LeavingThePageStopsALoopingRunAndComingBackShowsItEmpty)
{
    SimBoard& sim = connect(BoardKind::Alder, 4);
    enter();
    load(file("busy.yaml", kBusyLoop));
    map(0);
    start();
    ASSERT_TRUE(sim.waitForBytes(2, 2000ms));
    // Opening another page ends the run. No message box appears; the status bar and, later, the
    // run state tell the operator.
    press(frame, manualmodebuttonId);
    EXPECT_EQ(G::manual(frame), 1);
    settle(sim);
    EXPECT_FALSE(grows(sim, 300));

    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "The program was stopped because the page changed");

    enter();
    // The page comes back without its path, program and mapping, so the operator has to load the
    // file again before another run.
    EXPECT_EQ(pathField()->GetValue(), "");
    EXPECT_EQ(list("programs")->GetItemCount(), 0);
    EXPECT_EQ(list("hardware")->GetItemCount(), 0);
    // Only what the last run came to.
    EXPECT_EQ(runState(), "Last run:\nA on board 0: stopped (the page changed)");
    // Nothing is loaded any more: Stop has nothing to stop.
    stop();
    EXPECT_EQ(texts(), std::vector<std::string>{"No program to stop"});
}

// The mode button counts as a change of page even when its own page is open: the run stops and the
// page starts empty.
TEST_F(Programmer, ModeButtonOnItsOwnPageStopsTheRunToo)
{
    SimBoard& sim = connect(BoardKind::Alder, 4);
    enter();
    load(file("busy.yaml", kBusyLoop));
    map(0);
    start();
    ASSERT_TRUE(sim.waitForBytes(2, 2000ms));
    click(frame->FindWindow(progammermodebuttonId));
    settle(sim);
    EXPECT_FALSE(grows(sim, 300));
    EXPECT_EQ(list("programs")->GetItemCount(), 0);
}

// Loading takes the place of the running program without asking. Its worker has to stop, since the
// new rows no longer offer a way to reach it.
TEST_F(Programmer, LoadingASecondFileDuringARunStopsItAndShowsTheNewRows)
{
    SimBoard& sim = connect(BoardKind::Alder, 4);
    enter();
    load(file("busy.yaml", kBusyLoop));
    map(0);
    start();
    ASSERT_TRUE(sim.waitForBytes(2, 2000ms));
    load(file("two.yaml", kTwoPrograms));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(column0("programs"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(list("hardware")->GetItemCount(), 0);
    // Empty, without a "Last run" line: here the page stays open and its run state belongs to the
    // new program.
    EXPECT_EQ(runState(), "");
    settle(sim);
    EXPECT_FALSE(grows(sim, 300));
    // The new program is not started: Stop has nothing to stop.
    stop();
    EXPECT_EQ(texts(), std::vector<std::string>{"No program to stop"});
}

TEST_F(Programmer, StartWhileRunningIsRefusedAndStopThenStartRunsAgain)
{
    SimBoard& sim = connect(BoardKind::Alder, 4);
    enter();
    load(file("busy.yaml", kBusyLoop));
    map(0);
    start();
    ASSERT_TRUE(sim.waitForBytes(2, 2000ms));
    // The second start must neither disturb the first run nor create a second writer; the bytes
    // checked below show that the run goes on.
    start();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Error");
    EXPECT_EQ(messages[0].text, "The program is running: press Stop before starting it again");
    EXPECT_TRUE(grows(sim, 1000));

    // Stop and an immediate Start: the stopped worker is awaited (it is
    // inside a pause or one write), the new one takes over alone.
    stop();
    start();
    // Cleared after the restart, so the count covers what is written during the measured second.
    sim.clearReceived();
    // The real time is measured, because pump(1000) may last longer than asked and the limit has
    // to grow with it.
    const auto from = std::chrono::steady_clock::now();
    pump(1000);
    const auto took = std::chrono::steady_clock::now() - from;
    stop();
    EXPECT_EQ(messages.size(), 1u);
    // One writer: a byte per write (50 ms) and pause (20 ms) at most; two
    // workers would write twice as often.
    const auto bytes = static_cast<long>(sim.receivedBytes().size());
    EXPECT_GE(bytes, 2);
    // In 1000 ms this allows 1000 / 70 = 14 writes, plus 2 for those cut by the ends of the
    // interval: 16 bytes. Two workers would come to about 28.
    EXPECT_LE(bytes, took / 70ms + 2);
    settle(sim);
}

// Looks for a torn write: the toggle on the Manual page must come after the run's last write as a
// whole and never in the middle of its frames.
TEST_F(Programmer, ManualAfterAStoppedRunNeverOverlapsTheLastWrite)
{
    // Sixteen frames of 20 ms per write: Stop lands inside a write.
    SimBoard& sim = connect(BoardKind::Birch, 16);
    enter();
    // Without a pause between the two instructions the worker is writing practically all the time.
    load(file("birch.yaml", RelayProgram(16, true,
                                         "      - {inst: all, state: 1}\n"
                                         "      - {inst: all, state: 0}\n")));
    map(0);
    sim.clearReceived();
    start();
    // 80 bytes are 20 frames: one whole write of 16 and 4 frames of the next, so the stop arrives
    // while that second write is under way.
    ASSERT_TRUE(sim.waitForBytes(4 * 20, 3000ms));
    stop();
    press(frame, manualmodebuttonId);
    ASSERT_NE(G::relayButton(panel, 1), nullptr);
    press(G::relayButton(panel, 1));
    settle(sim);
    EXPECT_TRUE(messages.empty());

    // Whole writes only: frames for relays 1..16 in order, again and again.
    const std::vector<std::uint8_t> bytes = sim.receivedBytes();
    // A whole write is 16 frames of 4 bytes, that is 64; a remainder would mean that a write was
    // cut short.
    ASSERT_EQ(bytes.size() % (4 * 16), 0u);
    for (std::size_t f = 0; f < bytes.size() / 4; ++f) {
        ASSERT_EQ(bytes[4 * f], 0xA0) << "frame " << f;
        // The relay number starts again with each write: frame 15 is for relay 16, and frame 16
        // gives 16 % 16 + 1 = 1.
        ASSERT_EQ(bytes[4 * f + 1], f % 16 + 1) << "frame " << f;
    }
    EXPECT_EQ(sim.badFrames(), 0);
    // The last write is the toggle: relay 1 against the run's last state.
    const std::size_t last = bytes.size() - 4 * 16;
    const std::uint8_t runstate = bytes[last - 4 * 16 + 2 + 4];  // relay 2 of the run's last write
    // The toggle sends all 16 relays again: relay 1 carries the opposite of its former state, and
    // relay 2 keeps the state it had. Relay 2 can stand for the run's state because "all" gives
    // every relay the same one.
    EXPECT_EQ(bytes[last + 2], runstate ? 0 : 1);
    EXPECT_EQ(bytes[last + 4 + 2], runstate);
}

// Two programs side by side, one looping and one ending, take the run state through its wordings
// in a single run. A's device is then unplugged to bring in an error.
TEST_F(Programmer, RunStateShowsRunningEndedStoppedAndTheLastError)
{
    SimBoard& a = connect(BoardKind::Alder, 4);
    connect(BoardKind::Alder, 8);
    enter();
    load(file("two.yaml", "config:\n"
                          "  - {board: A, relaynumber: 4, timebase: ms, loop: true}\n"
                          "  - {board: B, relaynumber: 8, timebase: ms, loop: false}\n"
                          "program:\n"
                          "  - board: A\n"
                          "    instructions:\n"
                          "      - {inst: k1, state: 1}\n"
                          "      - {inst: time, delay: 40}\n"
                          "  - board: B\n"
                          "    instructions:\n"
                          "      - {inst: all, state: 1}\n"
                          "      - {inst: time, delay: 300}\n"
                          "      - {inst: all, state: 0}\n"));
    map(0);
    map(1);
    start();
    // Compared by its beginning, since the pass and the instruction that follow change all the
    // time.
    EXPECT_EQ(runState().rfind("A on board 0: running", 0), 0u) << runState();
    // Instruction 2 is the pause of 300 ms, long enough for the pump to catch the line while it
    // shows.
    ASSERT_TRUE(pumpUntil([&] { return runState().find("B on board 1: running, instruction 2 of 3") !=
                                       std::string::npos; }));
    shot("programmer-running");
    ASSERT_TRUE(pumpUntil([&] { return runState().find("B on board 1: ended") != std::string::npos; }));
    // A looping program shows its pass as well, and B's end has not touched it.
    EXPECT_NE(runState().find("A on board 0: running, pass "), std::string::npos) << runState();
    EXPECT_EQ(runState().find("Last error"), std::string::npos);

    // From here on A's writes fail. The failure goes into the run state and not into a message
    // box, as the last check of this test confirms.
    a.unplug();
    ASSERT_TRUE(pumpUntil([&] { return runState().find("Last error: Error : A Failed") != std::string::npos; }));
    stop();
    // After the stop, the line keeps the reason that the board is gone, and the last error stays
    // readable below it.
    EXPECT_EQ(runState(), "A on board 0: stopped; board 0 is gone: its device does not answer\nB on board 1: ended\n"
                          "Last error: Error : A Failed");
    EXPECT_TRUE(messages.empty());
}

// A board a running program writes to stays until the program is stopped;
// the board of an ended program, or of none, goes at once.
TEST_F(Programmer, RemoveIsRefusedForABoardOfARunningProgram)
{
    SimBoard& a = connect(BoardKind::Alder, 4);
    connect(BoardKind::Alder, 8);
    // The third board is mapped to nothing and can therefore be removed while the run goes on.
    connect(BoardKind::Alder, 2);
    enter();
    load(file("two.yaml", "config:\n"
                          "  - {board: A, relaynumber: 4, timebase: ms, loop: true}\n"
                          "  - {board: B, relaynumber: 8, timebase: ms, loop: false}\n"
                          "program:\n"
                          "  - board: A\n"
                          "    instructions:\n"
                          "      - {inst: all, state: 1}\n"
                          "      - {inst: time, delay: 20}\n"
                          "  - board: B\n"
                          "    instructions:\n"
                          "      - {inst: all, state: 1}\n"));
    map(0);
    map(1);
    start();
    // B has to be over and A still writing before the removals begin, as each of the two stands
    // for one of the rules.
    ASSERT_TRUE(pumpUntil([&] { return runState().find("B on board 1: ended") != std::string::npos; }));
    ASSERT_TRUE(a.waitForBytes(2, 2000ms));

    auto removeBoard = [this](int board) {
        wxListCtrl* boards = G::list(frame);
        // Searches by board number, because rows move up after a removal: once board 1 is gone,
        // board 2 sits in row 1.
        for (long row = 0; row < boards->GetItemCount(); ++row)
            if (boards->GetItemText(row, 0) == wxString::Format("%d", board))
                boards->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        // Cleared for each removal, so the checks after it see the messages of that one click.
        messages.clear();
        click(G::removeButton(frame));
    };
    removeBoard(0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "A program is running on this board: stop it before removing the board");
    EXPECT_EQ(messages[0].title, "Error");
    EXPECT_EQ(messages[0].style, wxOK | wxICON_ERROR);
    // The refused board keeps its row, and the two checks that follow show that its program was
    // not disturbed.
    EXPECT_EQ(rows(0), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(grows(a, 1000));
    EXPECT_EQ(runState().find("Last error"), std::string::npos) << runState();

    removeBoard(1);  // its program has ended
    EXPECT_TRUE(messages.empty());
    removeBoard(2);  // mapped to nothing
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(rows(0), std::vector<std::string>{"0"});
    // The removed board leaves the mapping.
    EXPECT_EQ(column0("hardware"), (std::vector<std::string>{"0", "Free"}));

    stop();
    removeBoard(0);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(G::list(frame)->GetItemCount(), 0);
    // A removed board leaves "Free" in its row; the row itself stays, so the rows of the mapping
    // still stand opposite their programs.
    EXPECT_EQ(column0("hardware"), (std::vector<std::string>{"Free", "Free"}));
    // A new run drives none of the removed boards.
    a.clearReceived();
    // Both rows are Free now, so this start has no board left to drive.
    start();
    pump(300);
    EXPECT_TRUE(a.receivedBytes().empty());
    EXPECT_EQ(runState().find("Last error"), std::string::npos) << runState();
}

TEST_F(Programmer, AFastLoopDoesNotFloodTheWindow)
{
    connect(BoardKind::Alder, 4);
    // 200 pauses of no length in a loop: the program does nothing but move from one instruction to
    // the next, which yields progress reports as fast as they can come.
    std::string instructions;
    for (int i = 0; i < 200; ++i)
        instructions += "      - {inst: time, delay: 0}\n";
    enter();
    load(file("fast.yaml", RelayProgram(4, true, instructions)));
    map(0);
    start();
    ASSERT_TRUE(pumpUntil([&] { return runState().find("pass ") != std::string::npos; }));
    // Hundreds of thousands of instructions a second; a call posted now
    // still runs at once, and the lines keep moving.
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> ran{false};
        const auto posted = std::chrono::steady_clock::now();
        // The call waits behind whatever the window already has in its queue, so the time until it
        // runs shows how far the window has fallen behind. Three rounds show that the delay
        // doesn't build up.
        panel->CallAfter([&ran] { ran = true; });
        ASSERT_TRUE(pumpUntil([&] { return ran.load(); }, 2000));
        EXPECT_LT(std::chrono::steady_clock::now() - posted, 1000ms);
    }
    const std::string before = runState();
    pump(300);
    // Progress must not be held back altogether either: the line has to change within 300 ms.
    EXPECT_NE(runState(), before);
    stop();
    EXPECT_NE(runState().find("A on board 0: stopped"), std::string::npos);
}

// Counts the programs the panel holds, loaded or dropped. A worker uses its program until its last
// write is done, so a program freed too early would leave that worker with dead memory.
TEST_F(Programmer, DroppedProgramsAreReclaimedOnlyOnceTheirWorkersEnd)
{
    SimBoard& sim = connect(BoardKind::Birch, 16);
    enter();
    const std::string birch =
        file("birch.yaml", RelayProgram(16, true, "      - {inst: all, state: 1}\n      - {inst: all, state: 0}\n"));
    load(birch);
    EXPECT_EQ(panel->HeldPrograms(), 1u);
    map(0);
    start();
    // Four bytes are the first frame of sixteen, so nearly the whole write is still ahead.
    ASSERT_TRUE(sim.waitForBytes(4, 3000ms));
    // The worker is inside a 320 ms write: its program is dropped, not
    // destroyed, and survives a page switch until the write is done.
    load(file("two.yaml", kTwoPrograms));
    // The new program and the dropped one, whose worker is still busy.
    EXPECT_EQ(panel->HeldPrograms(), 2u);
    // (Not the Manual page here: it reads the board first, and so waits for
    // the write to end.) The new program goes; the dropped one stays unless
    // its worker has ended, and a worker ends only after a whole write.
    enter();
    // Either answer is allowed, depending on whether the worker has finished by now. The new
    // program never had a worker, so at most the old one can be left.
    const std::size_t held = panel->HeldPrograms();
    EXPECT_LE(held, 1u);
    settle(sim);
    if (held == 0u) {
        // 64 bytes are one whole write of 16 frames. If the program is already gone, the bytes
        // must end at such a boundary.
        EXPECT_EQ(sim.receivedBytes().size() % 64, 0u) << "reclaimed while its worker was writing";
    }
    // The worker has ended by now, so entering the page once more must reclaim the last program.
    enter();
    EXPECT_EQ(panel->HeldPrograms(), 0u);
    EXPECT_EQ(sim.badFrames(), 0);
}

TEST_F(Programmer, ClosingTheWindowDuringARunEndsTheWorkers)
{
    SimBoard& sim = connect(BoardKind::Alder, 4);
    enter();
    load(file("busy.yaml", kBusyLoop));
    map(0);
    start();
    ASSERT_TRUE(sim.waitForBytes(2, 2000ms));
    frame->Close(true);
    // Keeps TearDown from closing the window a second time. `panel` belonged to that window and
    // must not be used from here on.
    frame = nullptr;
    pump(200);
    // The simulated board belongs to the fixture, not to the window, so it can still be read. A
    // worker that outlived the window would add bytes during the next half second.
    const std::size_t seen = sim.receivedBytes().size();
    pump(500);
    EXPECT_EQ(sim.receivedBytes().size(), seen);
}

// ------------------------------------------------------- large programs

// A program of `count` instructions for a 4-relay board.
std::string LongProgram(int count)
{
    // Alternates off and on, beginning with off: i = 0 gives state 0 and i = 1 gives state 1.
    std::string instructions;
    for (int i = 0; i < count; ++i)
        instructions += "      - {inst: k1, state: " + std::to_string(i % 2) + "}\n";
    return RelayProgram(4, false, instructions);
}

// The file is read off the window's thread: meanwhile the page's buttons do
// nothing and a busy indicator turns; a page switch drops the result.
TEST_F(Programmer, LoadRunsBesideTheWindowAndHoldsThePageMeanwhile)
{
    connect(BoardKind::Alder, 4);
    enter();
    const std::string big = file("big.yaml", LongProgram(20000));
    pathField()->SetValue(big);
    press(panel, loadButtonID);
    // Nothing has been pumped: the load cannot have been shown yet.
    ASSERT_TRUE(panel->ProgramLoading());
    EXPECT_EQ(list("programs")->GetItemCount(), 0);
    auto* spinner = wxWindow::FindWindowByName("loading", panel);
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->IsShown());
    for (int id : {browseButtonID, loadButtonID, addButtonID, clearButtonID, startButtonID, stopButtonID,
                   blankButtonID})
        EXPECT_FALSE(button(id)->IsEnabled()) << id;
    // press reaches the handlers although the buttons are disabled, so the handlers themselves
    // have to ignore the calls. Each of these would otherwise change the mapping or bring up a
    // message.
    map(0);
    free();
    start();
    stop();
    press(panel, loadButtonID);
    EXPECT_TRUE(messages.empty()) << messages.front().text;

    // Pumping lets the result in. The page then has to release its buttons and hide the indicator.
    ASSERT_TRUE(pumpUntil([this] { return !panel->ProgramLoading(); }, 20000));
    EXPECT_EQ(column0("programs"), std::vector<std::string>{"A"});
    EXPECT_FALSE(spinner->IsShown());
    for (int id : {browseButtonID, loadButtonID, addButtonID, startButtonID})
        EXPECT_TRUE(button(id)->IsEnabled()) << id;
    map(0);
    // One row, for board 0: neither the map() nor the free() made during the load has been kept
    // for later.
    EXPECT_EQ(column0("hardware"), std::vector<std::string>{"0"});
    EXPECT_TRUE(messages.empty());

    // Leaving the page during a load: the result is dropped, the page that
    // comes back is empty, and nothing is shown late.
    load(file("small.yaml", kTwoPrograms));
    // small.yaml was loaded in between, so this path differs from the last one and is not refused
    // as already loaded.
    pathField()->SetValue(big);
    press(panel, loadButtonID);
    press(frame, manualmodebuttonId);
    enter();
    EXPECT_FALSE(panel->ProgramLoading());
    // Gives a late result time to arrive; it must find nothing to fill in and bring up no message.
    pump(1500);
    EXPECT_EQ(list("programs")->GetItemCount(), 0);
    EXPECT_TRUE(messages.empty());
}

// Every column of both lists shows its title and a typical value, and the
// program list shows all four columns side by side.
TEST_F(Programmer, ColumnsShowTheirTitlesAndValues)
{
    connect(BoardKind::Alder, 4);
    enter();
    load(file("two.yaml", kTwoPrograms));
    map(0);
    struct Want {
        const char* list;
        int column;
        const char* typical;
    };
    // Long values that the columns may have to hold, such as "DOGWOOD-BOARD", although the lists
    // show an Alder board. The port column is left out, since a device path can have any length.
    const Want wants[] = {{"programs", 0, "A"},     {"programs", 1, "16"},          {"programs", 2, "ms"},
                          {"programs", 3, "False"}, {"hardware", 0, "Free"},        {"hardware", 2, "DOGWOOD-BOARD"},
                          {"hardware", 3, "16"},    {"hardware", 4, "9600"}};
    for (const Want& w : wants) {
        wxListCtrl* l = list(w.list);
        wxListItem title;
        title.SetMask(wxLIST_MASK_TEXT);
        l->GetColumn(w.column, title);
        // The wider of title and value, with 8 pixels for the margins of the cell.
        const int need = std::max(l->GetTextExtent(title.GetText()).x, l->GetTextExtent(w.typical).x) + 8;
        EXPECT_GE(l->GetColumnWidth(w.column), need) << w.list << " " << title.GetText();
    }
    wxListCtrl* programs = list("programs");
    int sum = 0;
    for (int c = 0; c < programs->GetColumnCount(); ++c)
        sum += programs->GetColumnWidth(c);
    // Within the client width, so the four columns need no horizontal scrolling.
    EXPECT_LE(sum, programs->GetClientSize().x);
    shot("programmer-columns");
}

// ------------------------------------------------- end to end, real clicks

TEST_F(Programmer, TwoBoardExampleRunsFromClicks)
{
    // The whole path of an operator with the example file, made with real clicks: open the page,
    // load, map two boards of different types, start, watch and stop.
    SimBoard& a = connect(BoardKind::Alder, 4);
    SimBoard& b = connect(BoardKind::Birch, 8);
    click(frame->FindWindow(progammermodebuttonId));
    ASSERT_NE(pathField(), nullptr);

    // Typed in (the simulator cannot type a slash).
    pathField()->SetValue(ExampleFile("two-boards.yaml").string());
    click(button(loadButtonID));
    // The click pumps for 150 ms, which need not be enough for the reading to finish.
    ASSERT_TRUE(pumpUntil([this] { return !panel->ProgramLoading(); }, 20000));
    ASSERT_EQ(list("programs")->GetItemCount(), 2);

    // Here the click on the row selects the board, where the other tests call SelectedItem through
    // map().
    clickRow(G::list(frame), 0);
    click(button(addButtonID));
    clickRow(G::list(frame), 1);
    click(button(addButtonID));
    ASSERT_EQ(column0("hardware"), (std::vector<std::string>{"0", "1"}));

    a.clearReceived();
    b.clearReceived();
    click(button(startButtonID));
    // A: all off, then relay 1 on (active-low); B: relays 1, 3, 5 and 7 on.
    ASSERT_TRUE(a.waitForBytes(2, 2000ms));
    // All four off is 0x0F; relay 1 is bit 0, so switching it on leaves 0x0E.
    EXPECT_EQ(a.receivedBytes()[0], 0x0F);
    EXPECT_EQ(a.receivedBytes()[1], 0x0E);
    // One whole write to B: 8 relays with a frame of 4 bytes each.
    ASSERT_TRUE(b.waitForBytes(8 * 4, 2000ms));
    EXPECT_EQ(b.relays(), (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
    ASSERT_TRUE(pumpUntil([&] { return runState().find("B on board 1: running, instruction 2") != std::string::npos; }));
    shot("programmer-example-running");
    ASSERT_TRUE(pumpUntil([&] { return runState().find("B on board 1: ended") != std::string::npos; }, 5000));
    EXPECT_EQ(b.relays(), std::vector<int>(8, 1));
    // The interval has to be longer than the longest gap in A's loop. The same 1200 ms are used
    // after the stop, because the 300 ms of settle() could fall within a pause.
    EXPECT_TRUE(grows(a, 1200));

    click(button(stopButtonID));
    settle(a);
    settle(b);
    EXPECT_FALSE(grows(a, 1200));
    EXPECT_FALSE(grows(b, 100));
    EXPECT_EQ(runState(), "A on board 0: stopped\nB on board 1: ended");
    EXPECT_TRUE(messages.empty());
}

}  // namespace

// A board whose device goes away under a running program: its row and the
// status bar say so at once and the program's line names it; once a board is
// behind the path again its Manual page reconnects it, under the next number.
TEST_F(Programmer, UnpluggedBoardIsMarkedAndReconnectedFromItsManualPage)
{
    // The board is connected through a symbolic link, so that the path can stay the same while
    // another simulated board takes its place behind it.
    SimBoard& first = addSim(BoardKind::Dogwood, 16);
    const auto link = dir / "rack";
    std::filesystem::create_symlink(first.devicePath(), link);
    extraDevices = {link.string()};
    refresh();
    add("DOGWOOD-BOARD", link.string(), "");
    ASSERT_TRUE(messages.empty()) << messages.front().text;
    connect(BoardKind::Birch, 4);
    wxStatusBar* bar = frame->GetStatusBar();
    auto field = [bar](int n) { return bar->GetStatusText(n).utf8_string(); };
    // The status bar's fields are used by number: 0 holds the latest event, 1 the open page and 2
    // the count of connected boards.
    ASSERT_TRUE(pumpUntil([&] { return field(2) == "2 boards connected"; }));
    EXPECT_EQ(rows(5), (std::vector<std::string>{"connected", "connected"}));

    enter();
    load(file("loop.yaml", "config:\n"
                           "  - {board: A, relaynumber: 16, timebase: ms, loop: true}\n"
                           "program:\n"
                           "  - board: A\n"
                           "    instructions:\n"
                           "      - {inst: k1, state: 1}\n"
                           "      - {inst: time, delay: 30}\n"
                           "      - {inst: k1, state: 0}\n"
                           "      - {inst: time, delay: 30}\n"));
    map(0);
    start();
    // Pass 2 means that the program has gone through its loop once with the board in place, before
    // the device is taken away.
    ASSERT_TRUE(pumpUntil([&] { return runState().find("A on board 0: running, pass 2") != std::string::npos; }));

    first.unplug();
    ASSERT_TRUE(pumpUntil([&] { return field(2) == "1 board connected"; }, 3000)) << field(2);
    EXPECT_EQ(rows(5), (std::vector<std::string>{"gone: no device", "connected"}));
    EXPECT_EQ(field(0), "No answer from board 0, DOGWOOD-BOARD on " + link.string() + ": its device is gone");
    ASSERT_TRUE(pumpUntil([&] { return runState().find("board 0 is gone: its device does not answer") !=
                                       std::string::npos; }))
        << runState();
    shot("programmer-board-gone");

    // Plugged in again: a board behind the same path.
    SimBoard& second = addSim(BoardKind::Dogwood, 16);
    // create_symlink fails on an existing name, so the old link has to go first; for a moment the
    // path leads nowhere.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.devicePath(), link);
    ASSERT_TRUE(pumpUntil([&] { return rows(5)[0] == "device back"; }, 3000));
    // A device that is back is noticed but not yet counted as connected: the count stays at 1
    // until the operator reconnects it.
    EXPECT_EQ(field(2), "1 board connected");

    // Leaving the page stops the program, as designed, and says so.
    click(G::manualButton(frame));
    EXPECT_EQ(field(0), "The program was stopped because the page changed");
    EXPECT_EQ(field(1), "Manual: board 0, DOGWOOD-BOARD on " + link.string());
    ASSERT_NE(G::relayButton(panel, 1), nullptr);
    // The page shows the relays of the lost board, but they can't be switched before it is
    // reconnected.
    EXPECT_FALSE(G::relayButton(panel, 1)->IsEnabled());
    wxButton* reconnect = nullptr;
    // Looks for the button by its label among the children of the drawing area.
    for (wxWindow* w : G::canva(panel)->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(w); b && b->GetLabel() == "Reconnect")
            reconnect = b;
    ASSERT_NE(reconnect, nullptr);
    shot("manual-board-back");
    click(reconnect);
    // Number 0 is not used again: the reconnected board becomes number 2 and is listed after board
    // 1.
    ASSERT_TRUE(pumpUntil([&] { return rows() == std::vector<std::string>{"1", "2"}; })) << rows()[0];
    EXPECT_EQ(rows(5), (std::vector<std::string>{"connected", "connected"}));
    EXPECT_EQ(field(2), "2 boards connected");
    EXPECT_EQ(field(1), "Manual: board 2, DOGWOOD-BOARD on " + link.string());
    ASSERT_NE(G::relayButton(panel, 1), nullptr);
    ASSERT_TRUE(G::relayButton(panel, 1)->IsEnabled());
    // Drops the bytes of reconnecting, so that the comparison below sees the toggle of relay 1
    // alone.
    second.clearReceived();
    click(G::relayButton(panel, 1));
    // The bytes arrive at the second board, which shows that the reconnected entry really drives
    // the device now behind the link.
    EXPECT_EQ(second.receivedBytes(), (std::vector<std::uint8_t>{0x0C, 0x01, 0x00}));
    EXPECT_TRUE(messages.empty()) << messages.front().text;

    // The Programmer page shows how the last run ended.
    enter();
    // The ended run keeps the number under which it ran: it still speaks of board 0, although the
    // same path now belongs to board 2.
    EXPECT_EQ(runState().rfind("Last run:\n", 0), 0u) << runState();
    EXPECT_NE(runState().find("A on board 0: stopped (the page changed)"), std::string::npos) << runState();
}
