// The window on simulated boards: start-up, connecting and removing boards,
// the Manual page's toggles, the Test page's walk, and the failure paths.
#include <wx/bmpbuttn.h>
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/scrolwin.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "accessible.h"
#include "boardgeometry.h"
#include "guifixture.h"
#include "guisupport.h"
#include "process.h"
#include "simulation.h"

using namespace guitest;
using quillon::sim::BoardKind;
using quillon::sim::Fault;
using G = GuiTestAccess;

namespace {

const char* const kConnectFailed =
    "Fail to Connect: Check hardware or Select the good device.\nIf ALDER-BOARD, try a power RESET !";
const char* const kDisconnected = "Check hardware board disconnected";

// The Test page's two labels: its board's number and type.
std::vector<std::string> testLabels(ControlPanel* panel)
{
    std::vector<std::string> shown;
    if (wxPanel* page = G::testPanel(panel))
        for (wxWindow* w : page->GetChildren())
            if (auto* t = dynamic_cast<wxStaticText*>(w))
                shown.push_back(t->GetLabel().utf8_string());
    return shown;
}

std::vector<int> bytesOf(const quillon::sim::SimBoard& sim)
{
    std::vector<int> out;
    for (std::uint8_t b : sim.receivedBytes())
        out.push_back(b);
    return out;
}

// ---------------------------------------------------------------- start-up

TEST_F(Window, StartsWithTitleModeBarAndUnchosenBoxes)
{
    EXPECT_EQ(frame->GetTitle(), "Quillon");
    wxWindow* manual = G::manualButton(frame);
    wxWindow* test = G::testModeButton(frame);
    wxWindow* logo = G::logoButton(frame);
    EXPECT_EQ(manual->GetId(), manualmodebuttonId);
    EXPECT_EQ(test->GetId(), testmodebuttonId);
    EXPECT_EQ(logo->GetId(), logobuttonId);
    for (wxWindow* w : {manual, test, logo})
        EXPECT_EQ(w->GetParent(), G::menu(frame));
    // Manual and Test at the left, the logo at the right end.
    EXPECT_LT(manual->GetPosition().x, test->GetPosition().x);
    EXPECT_GT(logo->GetPosition().x, G::menu(frame)->GetClientSize().x / 2);
    EXPECT_EQ(manual->GetSize(), wxSize(75, 75));
    EXPECT_EQ(logo->GetSize().x, 190);  // and the mode bar's height (it expands)

    EXPECT_EQ(G::type(frame)->GetValue(), "type");
    EXPECT_EQ(G::port(frame)->GetValue(), "usbdev");
    EXPECT_EQ(G::count(frame)->GetValue(), "relaynumber");
    EXPECT_EQ(G::type(frame)->GetCount(), 4u);
    EXPECT_EQ(G::type(frame)->GetString(1), "CEDAR-BOARD");
    // Every type name and relay count shows whole in its box.
    for (wxComboBox* box : {G::type(frame), G::count(frame)})
        EXPECT_GE(box->GetSize().x, box->GetBestSize().x) << box->GetString(0);
    const std::pair<const char*, int> columns[] = {
        {"id", 30}, {"port", 50}, {"type", 100}, {"relay number", 100}, {"baudrate", 800}, {"status", 100}};
    // The designed five, then whether each board answers.
    ASSERT_EQ(G::list(frame)->GetColumnCount(), 6);
    for (int c = 0; c < 6; ++c) {
        wxListItem item;
        item.SetMask(wxLIST_MASK_TEXT);
        G::list(frame)->GetColumn(c, item);
        EXPECT_EQ(item.GetText(), columns[c].first);
        EXPECT_EQ(G::list(frame)->GetColumnWidth(c), columns[c].second) << columns[c].first;
    }
    EXPECT_EQ(G::manual(frame), 1);
    // The first page is the empty drawing.
    EXPECT_EQ(G::list(frame)->GetItemCount(), 0);
    EXPECT_TRUE(messages.empty());
    shot("start");
}

TEST_F(Window, LogoShowsContactInformationOnly)
{
    click(G::logoButton(frame));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Contact Information");
    EXPECT_EQ(messages[0].style, wxOK | wxICON_INFORMATION);
    const wxArrayString lines = wxSplit(wxString::FromUTF8(messages[0].text), '\n');
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Quillon");
    EXPECT_EQ(lines[1], "Version : 1.0");
    // No made-up web address: the last line points at the README.
    // (The README's path may itself contain any word, so look for a scheme.)
    EXPECT_EQ(lines[3].Find("://"), wxNOT_FOUND) << lines[3];
    EXPECT_NE(lines[3].Find("README"), wxNOT_FOUND) << lines[3];
    EXPECT_EQ(G::manual(frame), 1);
}

// Typed text is never a choice, so the boxes take none: an exact type name
// or device path typed in would otherwise be answered "Please select ...",
// and an HID board's empty port would make a typed path "already connected".
TEST_F(Window, ChoiceBoxesTakeNoTyping)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    setModules({{"QHID2", 2, {}}});
    refresh();
    add("CEDAR-BOARD", moduleName("QHID2"), "");
    ASSERT_TRUE(messages.empty());
    const std::pair<wxComboBox*, std::string> typed[] = {
        {G::type(frame), "ALDER-BOARD"}, {G::port(frame), nameOf(alder)}, {G::count(frame), "4"}};
    for (const auto& [box, text] : typed) {
        box->SetSelection(wxNOT_FOUND);
        const wxString before = box->GetValue();
        wxUIActionSimulator sim;
        sim.MouseMove(box->GetScreenPosition() + wxPoint(20, box->GetSize().y / 2));
        pump(60);
        sim.MouseClick();
        pump(100);
        sim.Text(text.c_str());
        pump(150);
        EXPECT_EQ(box->GetValue(), before) << text;
        EXPECT_EQ(box->GetSelection(), wxNOT_FOUND) << text;
    }
    // Chosen from the list, the same texts connect the board.
    add("ALDER-BOARD", nameOf(alder), "");
    EXPECT_TRUE(messages.empty()) << messages.front().text;
    EXPECT_EQ(rows(1), (std::vector<std::string>{moduleName("QHID2"), nameOf(alder)}));
}

TEST(Images, FoundInTheWorkingDirectoryFirst)
{
    const testsupport::TempDir dir;
    dir.write("test.bmp", "x");
    const wxString old = wxGetCwd();
    wxSetWorkingDirectory(dir.path());
    EXPECT_EQ(quillon::gui::FindImage("test.bmp"), "test.bmp");
    // Not found anywhere: the bare name, and loading gives an empty picture.
    EXPECT_EQ(quillon::gui::FindImage("no-such-picture.bmp"), "no-such-picture.bmp");
    EXPECT_FALSE(quillon::gui::LoadPicture("no-such-picture.bmp").IsOk());
    wxSetWorkingDirectory(old);
}

// wx makes a name that is not UTF-8 empty; the window shows it escaped.
TEST(ShownText, NamesThatAreNotUtf8ShowEscapedNeverEmpty)
{
    EXPECT_EQ(quillon::gui::ShownText("/dev/serial/by-id/caf\xE9").utf8_string(), "/dev/serial/by-id/caf\\xE9");
    EXPECT_EQ(quillon::gui::ShownText("caf\xC3\xA9"), wxString::FromUTF8("caf\xC3\xA9"));
    EXPECT_EQ(quillon::gui::ShownText("QSIM8_3"), "QSIM8_3");
}

bool SamePicture(const wxBitmap& a, const wxBitmap& b)
{
    if (!a.IsOk() || !b.IsOk())
        return a.IsOk() == b.IsOk();
    const wxImage x = a.ConvertToImage();
    const wxImage y = b.ConvertToImage();
    return x.GetSize() == y.GetSize() &&
           std::equal(x.GetData(), x.GetData() + 3 * x.GetWidth() * x.GetHeight(), y.GetData());
}

// The mode bar's pictures and the logo come drawn for screens at 100 %,
// 150 % and 200 %, each at its designed size in that scale, so that a scaled
// screen shows them sharp rather than stretched.
TEST_F(Window, ModePicturesAndLogoComeAtOneOneAndAHalfAndTwoTimesTheirSize)
{
    const std::pair<const char*, wxSize> pictures[] = {
        {"iconmanual.bmp", {75, 75}}, {"prog.bmp", {75, 75}}, {"test.bmp", {75, 75}}, {"logo.bmp", {190, 75}}};
    for (const auto& [name, size] : pictures) {
        const std::vector<wxBitmap> drawn = quillon::gui::LoadPictures(name);
        ASSERT_EQ(drawn.size(), 3u) << name;
        EXPECT_EQ(drawn[0].GetSize(), size) << name;
        EXPECT_EQ(drawn[1].GetSize(), wxSize((size.x * 3 + 1) / 2, (size.y * 3 + 1) / 2)) << name;
        EXPECT_EQ(drawn[2].GetSize(), size * 2) << name;
    }
    EXPECT_TRUE(quillon::gui::LoadPictures("no-such-picture.bmp").empty());
}

// The mode bar shows which mode is active: its button's picture is framed,
// the others show their own pictures.
TEST_F(Window, ModeBarMarksTheActiveMode)
{
    const std::pair<int, int> modes[] = {
        {testmodebuttonId, 2}, {progammermodebuttonId, 1}, {manualmodebuttonId, 0}};
    auto marked = [this] {
        std::vector<int> out;
        for (int i = 0; i < 3; ++i)
            if (!SamePicture(G::modeButton(frame, i)->GetBitmapLabel(), G::modeImage(frame, i)))
                out.push_back(i);
        return out;
    };
    EXPECT_EQ(marked(), std::vector<int>{0});
    for (const auto& [id, index] : modes) {
        click(frame->FindWindow(id));
        EXPECT_EQ(marked(), std::vector<int>{index}) << id;
    }
    // While a test runs the mode buttons do nothing, and the mark stays.
    startAlderTest(2);
    press(frame, manualmodebuttonId);
    EXPECT_EQ(marked(), std::vector<int>{2});
    ASSERT_TRUE(pumpUntil([&] { return !G::testStarted(frame); }, 10000));
}

TEST_F(Window, TestButtonIsBusyWhileATestRuns)
{
    startAlderTest(2);
    wxButton* button = G::testButton(panel);
    EXPECT_EQ(button->GetLabel(), "Testing...");
    EXPECT_FALSE(button->IsEnabled());
    // Opening the board again rebuilds the page during the test: still busy.
    G::testPanel(panel)->SetName("before");
    doubleClickRow(G::list(frame), 0);
    ASSERT_TRUE(pumpUntil([&] { return G::testPanel(panel) && G::testPanel(panel)->GetName() != "before"; }));
    EXPECT_EQ(G::testButton(panel)->GetLabel(), "Testing...");
    EXPECT_FALSE(G::testButton(panel)->IsEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !G::testStarted(frame); }, 10000));
    ASSERT_TRUE(pumpUntil([&] { return G::testButton(panel)->IsEnabled(); }));
    EXPECT_EQ(G::testButton(panel)->GetLabel(), "Test");
    EXPECT_TRUE(messages.empty());
}

// A device path too long for the board list loses its middle, so that the
// columns after it stay in sight; the row's tooltip gives the whole path.
TEST_F(Window, LongDevicePathsAreShortenedInTheMiddle)
{
    auto& sim = addSim(BoardKind::Alder, 4);
    const testsupport::TempDir temp;
    const auto dir = std::filesystem::path(temp.path()) / "a-rather-long-directory-name-for-device-links";
    std::filesystem::create_directories(dir);
    const auto link = dir / "alder-board-on-the-bench-by-the-window";
    std::filesystem::create_symlink(sim.devicePath(), link);
    extraDevices = {link.string()};
    refresh();
    add("ALDER-BOARD", link.string(), "");
    ASSERT_TRUE(messages.empty()) << messages.front().text;
    pump(100);

    wxListCtrl* list = G::list(frame);
    const std::string shown = rows(1)[0];
    const std::string whole = link.string();
    EXPECT_NE(shown, whole);
    EXPECT_EQ(shown.substr(0, 5), whole.substr(0, 5));
    EXPECT_EQ(shown.substr(shown.size() - 5), whole.substr(whole.size() - 5));
    // Every column from "relay number" on starts inside the list, and the
    // last one shows its title and the row's speed.
    int right = 0;
    for (int c = 0; c < 4; ++c)
        right += list->GetColumnWidth(c);
    EXPECT_LE(right + list->GetTextExtent("baudrate").x, list->GetClientSize().x);

    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(0, rect));
    wxUIActionSimulator ui;
    ui.MouseMove(list->ClientToScreen(wxPoint(rect.x + 40, rect.y + rect.height / 2)));
    auto tipped = [&] {
        for (wxWindow* child : list->GetChildren())
            if (child->GetToolTipText() == wxString(whole))
                return true;
        return false;
    };
    EXPECT_TRUE(pumpUntil(tipped, 2000));
    shot("boards-long-path");
}

// A work area smaller than the layout: the window takes the work area and
// the panels scroll, so the bottom of the pages can still be reached.
TEST_F(Window, SmallWorkAreaScrollsInsteadOfCutting)
{
    const wxRect area(0, 0, 1366, 700);
    frame->FitToWorkArea(area);
    pump(200);
    EXPECT_LE(frame->GetSize().x, area.width);
    EXPECT_LE(frame->GetSize().y, area.height);
    auto* scrolled = dynamic_cast<wxScrolled<wxPanel>*>(G::mainPanel(frame));
    ASSERT_NE(scrolled, nullptr);
    EXPECT_GT(scrolled->GetVirtualSize().y, scrolled->GetClientSize().y);
    scrolled->Scroll(0, scrolled->GetVirtualSize().y);
    pump(200);
    // Scrolled to the end, the control panel's bottom is in sight.
    EXPECT_LE(panel->GetScreenRect().GetBottom(), scrolled->GetScreenRect().GetBottom());
    EXPECT_GE(panel->GetScreenRect().GetBottom(), scrolled->GetScreenRect().GetBottom() - 40);
}

// ------------------------------------------------------------------- "Add"

struct AddCase {
    const char* type;
    const char* device;  // "alder", "birch", "module" or "" for none
    const char* count;
    const char* message;
};

TEST_F(Window, AddRefusesUnsuitableChoicesWithTheirMessage)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    auto& birch = addSim(BoardKind::Birch, 4);
    setModules({{"QHID4", 4, {}}});
    refresh();
    const AddCase cases[] = {
        {"", "alder", "4", "Please select a board"},
        {"CEDAR-BOARD", "alder", "", "Please select a valid usb device"},
        {"BIRCH-BOARD", "birch", "", "Please select a valid relaynumber"},
        {"BIRCH-BOARD", "module", "4", "Please select a valid usb device"},
        {"ALDER-BOARD", "module", "", "Please select a valid usb device"},
        {"DOGWOOD-BOARD", "module", "", "Please select a valid usb device"},
        {"ALDER-BOARD", "", "", "Please select a valid usb device"},
        {"CEDAR-BOARD", "", "", "Please select a valid usb device"},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " / " + c.device + " / " + c.count);
        messages.clear();
        const std::string device = std::string(c.device) == "alder"    ? nameOf(alder)
                                   : std::string(c.device) == "birch"  ? nameOf(birch)
                                   : std::string(c.device) == "module" ? moduleName("QHID4")
                                                                       : "";
        add(c.type, device, c.count);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_EQ(messages[0].title, "Error");
        EXPECT_EQ(messages[0].style, wxOK | wxICON_ERROR);
        EXPECT_EQ(G::list(frame)->GetItemCount(), 0);
        EXPECT_TRUE(G::panel(frame)->GetOpenBoards().empty());
    }
}

TEST_F(Window, AddNumbersBoardsInOrderAcrossAFailedAttempt)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    auto& birch = addSim(BoardKind::Birch, 8);
    auto& silent = addSim(BoardKind::Dogwood, 16);
    silent.setFault(Fault::Silent);
    setModules({{"QHID2", 2, {}}});
    refresh();

    add("ALDER-BOARD", nameOf(alder), "", /*real=*/true);
    add("BIRCH-BOARD", nameOf(birch), "8");
    add("DOGWOOD-BOARD", nameOf(silent), "");
    EXPECT_EQ(texts(), std::vector<std::string>{kConnectFailed});
    add("CEDAR-BOARD", moduleName("QHID2"), "");

    EXPECT_EQ(rows(0), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(rows(1), (std::vector<std::string>{nameOf(alder), nameOf(birch), moduleName("QHID2")}));
    EXPECT_EQ(rows(2), (std::vector<std::string>{"ALDER-BOARD", "BIRCH-BOARD", "CEDAR-BOARD"}));
    EXPECT_EQ(rows(3), (std::vector<std::string>{"4", "8", "2"}));
    EXPECT_EQ(rows(4), (std::vector<std::string>{"9600", "9600", "0"}));
    EXPECT_EQ(G::panel(frame)->GetOpenBoards().size(), 3u);
    // Device paths and type names show whole (with the cell's margins).
    for (int c : {1, 2})
        for (const std::string& text : rows(c))
            EXPECT_GE(G::list(frame)->GetColumnWidth(c), G::list(frame)->GetTextExtent(text).x + 8) << text;

    // Duplicates: the same port again, no device while a module is connected
    // (its port text is empty), and the same module again, also under the
    // name a later discovery gives it.
    messages.clear();
    add("ALDER-BOARD", nameOf(alder), "");
    add("CEDAR-BOARD", "", "");
    add("CEDAR-BOARD", moduleName("QHID2"), "");
    addSim(BoardKind::Birch, 4);
    refresh();
    add("CEDAR-BOARD", moduleName("QHID2"), "");
    EXPECT_EQ(texts(), std::vector<std::string>(4, "Board already connected"));
    EXPECT_EQ(G::list(frame)->GetItemCount(), 3);
    shot("boards-listed");
    // Once removed, the module connects again, under the next number.
    G::list(frame)->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    press(G::removeButton(frame));
    messages.clear();
    add("CEDAR-BOARD", moduleName("QHID2"), "");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(rows(0), (std::vector<std::string>{"0", "1", "3"}));
}

// A started ALDER-BOARD takes any byte as its relay state: Add of a board
// this machine started sends it nothing (a change of the designed
// sequence), and one that did not answer is asked again only when the
// operator says it was powered off and on.
TEST_F(Window, AddOfAStartedAlderBoardSendsItNoQuery)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    refresh();
    add("ALDER-BOARD", nameOf(alder), "", /*real=*/true);
    ASSERT_EQ(rows(3), std::vector<std::string>{"4"});
    G::list(frame)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    press(G::removeButton(frame));
    ASSERT_TRUE(rows().empty());
    alder.clearReceived();

    add("ALDER-BOARD", nameOf(alder), "", /*real=*/true);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(rows(3), std::vector<std::string>{"4"});
    EXPECT_TRUE(alder.receivedBytes().empty()) << "the started board was queried";
}

// A Manual-page write to a started ALDER-BOARD is in the record before the
// page shows it (a window that ends then leaves the truth behind), and a
// board added again shows the state it was left in, not all off.
TEST_F(Window, AStartedAlderBoardKeepsAndShowsItsWrittenState)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    refresh();
    add("ALDER-BOARD", nameOf(alder), "", /*real=*/true);
    ASSERT_EQ(rows(3), std::vector<std::string>{"4"});
    doubleClickRow(G::list(frame), 0);
    ASSERT_TRUE(pumpUntil([&] { return G::relayButton(panel, 2) != nullptr; }));
    click(G::relayButton(panel, 2));
    ASSERT_EQ(G::relayState(panel, 2)->GetLabel(), "ON");
    const std::string record = std::string(std::getenv("XDG_STATE_HOME")) + "/quillon/started-boards";
    EXPECT_NE(testsupport::readFile(record).find("started 4 0100 "), std::string::npos) << testsupport::readFile(record);

    G::list(frame)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    press(G::removeButton(frame));
    ASSERT_TRUE(rows().empty());
    alder.clearReceived();
    add("ALDER-BOARD", nameOf(alder), "", /*real=*/true);
    doubleClickRow(G::list(frame), 0);
    ASSERT_TRUE(pumpUntil([&] { return G::relayButton(panel, 2) != nullptr; }));
    EXPECT_EQ(G::relayState(panel, 1)->GetLabel(), "OFF");
    EXPECT_EQ(G::relayState(panel, 2)->GetLabel(), "ON");
    EXPECT_TRUE(alder.receivedBytes().empty()) << "the started board was queried";
    // Its next toggle keeps relay 2 on.
    click(G::relayButton(panel, 1));
    EXPECT_EQ(alder.relays(), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_TRUE(messages.empty());
}

// A record of started boards that cannot be read may hide this board: Add
// sends it nothing and the error box names the file, the cause and the fix.
TEST_F(Window, AddOfAnAlderBoardWithAnUnreadableRecordSaysWhyAndSendsNothing)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    refresh();
    const std::filesystem::path record =
        std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "quillon" / "started-boards";
    std::filesystem::create_directories(record);
    add("ALDER-BOARD", nameOf(alder), "");
    std::filesystem::remove(record);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find(record.string() + ": a directory"), std::string::npos) << messages[0].text;
    EXPECT_NE(messages[0].text.find("move the file aside"), std::string::npos) << messages[0].text;
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(alder.receivedCount(), 0u) << "a board the record may hold was queried";
}

TEST_F(Window, AnAlderBoardThatDidNotAnswerIsAskedAgainOnlyAfterAPowerCycle)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    alder.setFault(Fault::Silent);
    refresh();
    add("ALDER-BOARD", nameOf(alder), "");
    EXPECT_EQ(texts(), std::vector<std::string>{kConnectFailed});

    // Asked whether it was power-cycled; "No" leaves it alone.
    messages.clear();
    add("ALDER-BOARD", nameOf(alder), "");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].style & wxYES_NO, wxYES_NO);
    EXPECT_NE(messages[0].text.find("powered off and on"), std::string::npos);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(alder.receivedBytes(), std::vector<std::uint8_t>{0x50});

    alder.setFault(Fault::None);
    alder.powerCycle();
    alder.clearReceived();
    quillon::gui::SetMessageHandler([this](const wxString& text, const wxString& title, long style) {
        messages.push_back({text.utf8_string(), title.utf8_string(), style});
        return wxYES;
    });
    messages.clear();
    add("ALDER-BOARD", nameOf(alder), "", /*real=*/true);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(rows(3), std::vector<std::string>{"4"});
    EXPECT_EQ(alder.receivedBytes(), (std::vector<std::uint8_t>{0x50, 0x51, 0xFF}));
}

TEST_F(Window, RemoveGoesByBoardNumberAndKeepsTheOthersNumbers)
{
    for (int i = 0; i < 3; ++i)
        addSim(BoardKind::Alder, 4);
    refresh();
    for (auto& sim : sims)
        add("ALDER-BOARD", nameOf(*sim), "");
    ASSERT_EQ(rows(0), (std::vector<std::string>{"0", "1", "2"}));
    const std::vector<Serialrelay*> boards = panel->GetOpenBoards();
    doubleClickRow(G::list(frame), 1);
    ASSERT_TRUE(pumpUntil([&] { return G::active(panel) == boards[1]; }));

    G::list(frame)->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    click(G::removeButton(frame));
    EXPECT_EQ(rows(0), (std::vector<std::string>{"0", "2"}));
    // In Manual mode the page is left without a board.
    ASSERT_NE(G::canva(panel), nullptr);
    EXPECT_EQ(G::canvaRelays(G::canva(panel)), 0);
    EXPECT_EQ(G::relayButton(panel, 1), nullptr);
    // Board 2 is now in row 1 and still found by its number.
    G::list(frame)->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    press(G::removeButton(frame));
    EXPECT_EQ(rows(0), std::vector<std::string>{"0"});
    EXPECT_EQ(panel->GetOpenBoards(), (std::vector<Serialrelay*>{boards[0], nullptr, nullptr}));
    // The removed boards' ports are free again: discovery lists them.
    refresh();
    EXPECT_NE(G::port(frame)->FindString(nameOf(*sims[2]), true), wxNOT_FOUND);
    EXPECT_EQ(G::port(frame)->FindString(nameOf(*sims[0]), true), wxNOT_FOUND);

    // Nothing selected.
    G::list(frame)->SetItemState(0, 0, wxLIST_STATE_SELECTED);
    messages.clear();
    press(G::removeButton(frame));
    EXPECT_EQ(texts(), std::vector<std::string>{"No board to remove"});
    EXPECT_EQ(G::list(frame)->GetItemCount(), 1);
}

TEST_F(Window, DoubleClickOpensTheBoardOfTheRowsNumber)
{
    addSim(BoardKind::Alder, 4);
    addSim(BoardKind::Alder, 2);
    addSim(BoardKind::Alder, 8);
    refresh();
    for (auto& sim : sims)
        add("ALDER-BOARD", nameOf(*sim), "");
    G::list(frame)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    press(G::removeButton(frame));
    ASSERT_EQ(rows(0), (std::vector<std::string>{"1", "2"}));

    doubleClickRow(G::list(frame), 1);
    ASSERT_TRUE(pumpUntil([&] { return G::active(panel) == panel->GetOpenBoards()[2]; }));
    DrawingCanva* canva = G::canva(panel);
    ASSERT_NE(canva, nullptr);
    EXPECT_EQ(G::canvaRelays(canva), 8);
    EXPECT_EQ(G::canvaBoard(canva), ALDERBOARD);
    shot("manual-alder-8");
}

TEST_F(Window, RefreshRefillsTheDevicesAndLeavesTheBoards)
{
    auto& a = addSim(BoardKind::Alder, 4);
    refresh();
    add("ALDER-BOARD", nameOf(a), "");
    auto& b = addSim(BoardKind::Birch, 2);
    G::port(frame)->SetSelection(0);
    refresh();
    EXPECT_EQ(G::port(frame)->GetValue(), "usbdev");
    EXPECT_EQ(G::port(frame)->GetSelection(), wxNOT_FOUND);
    // The connected board's port is held, so only the new one is listed.
    EXPECT_EQ(G::port(frame)->GetCount(), 1u);
    EXPECT_EQ(G::port(frame)->GetString(0), nameOf(b));
    EXPECT_EQ(rows(0), std::vector<std::string>{"0"});
}

// Where the system names a port to people (Windows' device manager: "USB-
// SERIAL CH340 (COM3)"), the box shows that name; choosing it connects the
// port itself, and the board's row shows the port.
TEST_F(Window, ThePortBoxShowsTheSystemsNameOfAPortAndConnectsThePort)
{
    auto& a = addSim(BoardKind::Alder, 4);
    quillon::gui::SetDeviceScanner([this] {
        quillon::ScanSources sources;
        for (const auto& sim : sims)
            sources.candidates.push_back(sim->devicePath());
        onlinedev found = quillon::scanBoard(sources);
        for (FoundDevice& d : found.devices)
            d.label = "USB-SERIAL CH340 (" + d.name + ")";
        return found;
    });
    refresh();
    ASSERT_EQ(G::port(frame)->GetCount(), 1u);
    const std::string label = "USB-SERIAL CH340 (" + nameOf(a) + ")";
    EXPECT_EQ(G::port(frame)->GetString(0), wxString::FromUTF8(label));
    add("ALDER-BOARD", label, "");
    EXPECT_TRUE(messages.empty()) << messages.front().text;
    ASSERT_EQ(G::list(frame)->GetItemCount(), 1);
    EXPECT_EQ(G::list(frame)->GetItemText(0, 1), wxString::FromUTF8(nameOf(a)));
    EXPECT_FALSE(a.received().empty());
}

TEST_F(Window, ModuleNamesStayWhenConnectedPortsLeaveTheList)
{
    auto& a = addSim(BoardKind::Alder, 4);
    auto& b = addSim(BoardKind::Alder, 8);
    setModules({{"QSIM2", 2, {}}, {"QSIM8", 8, {}}});
    refresh();
    const std::string two = moduleName("QSIM2");
    const std::string eight = moduleName("QSIM8");
    add("CEDAR-BOARD", eight, "");
    add("ALDER-BOARD", nameOf(a), "");
    add("ALDER-BOARD", nameOf(b), "");
    ASSERT_TRUE(messages.empty()) << messages.front().text;

    // The connected ports are held: discovery no longer lists them. (No
    // type chosen: the list holds every kind of device.)
    G::type(frame)->SetSelection(wxNOT_FOUND);
    refresh();
    std::vector<std::string> listed;
    for (const wxString& name : G::port(frame)->GetStrings())
        listed.push_back(name.utf8_string());
    EXPECT_EQ(listed, (std::vector<std::string>{two, eight}));
    EXPECT_EQ(rows(1), (std::vector<std::string>{eight, nameOf(a), nameOf(b)}));
    // Each name still reaches its own module.
    add("CEDAR-BOARD", eight, "");
    EXPECT_EQ(texts(), std::vector<std::string>{"Board already connected"});
    messages.clear();
    add("CEDAR-BOARD", two, "");
    EXPECT_TRUE(messages.empty()) << messages.front().text;
    EXPECT_EQ(rows(1), (std::vector<std::string>{eight, nameOf(a), nameOf(b), two}));
    EXPECT_EQ(rows(3), (std::vector<std::string>{"8", "4", "8", "2"}));
}

// Every board type: connected, drawn with all its relays, switched once.
TEST_F(Window, EveryBoardTypeIsDrawnAndSwitched)
{
    auto& alder = addSim(BoardKind::Alder, 8);
    auto& birch = addSim(BoardKind::Birch, 8);
    auto& dogwood = addSim(BoardKind::Dogwood, 16);
    setModules({{"QHID8", 8, {}}});
    refresh();
    add("ALDER-BOARD", nameOf(alder), "");
    add("BIRCH-BOARD", nameOf(birch), "8");
    add("DOGWOOD-BOARD", nameOf(dogwood), "");
    add("CEDAR-BOARD", moduleName("QHID8"), "");
    ASSERT_EQ(rows(3), (std::vector<std::string>{"8", "8", "16", "8"}));
    ASSERT_TRUE(messages.empty());

    const char* names[] = {"manual-alder-8", "manual-birch-8", "manual-dogwood-16", "manual-cedar-8"};
    const relayboard types[] = {ALDERBOARD, BIRCHBOARD, DOGWOODBOARD, CEDARBOARD};
    for (long row = 0; row < 4; ++row) {
        SCOPED_TRACE(names[row]);
        doubleClickRow(G::list(frame), row);
        ASSERT_TRUE(pumpUntil([&] { return G::active(panel) == panel->GetOpenBoards()[static_cast<std::size_t>(row)]; }));
        const int relays = G::active(panel)->getRelayNumber();
        EXPECT_EQ(G::canvaBoard(G::canva(panel)), types[row]);
        for (int n = 1; n <= relays; ++n)
            ASSERT_NE(G::relayButton(panel, n), nullptr) << "relay " << n;
        // The last relay's button, wherever the board's picture puts it.
        click(G::relayButton(panel, relays));
        EXPECT_EQ(G::relayState(panel, relays)->GetLabel(), "ON");
        EXPECT_EQ(G::active(panel)->getState()[static_cast<std::size_t>(relays - 1)], 1);
        shot(names[row]);
    }
    EXPECT_EQ(alder.relays(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(birch.relays(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(dogwood.relays().back(), 1);
    EXPECT_EQ(quillon::sim::readHidState(hidStatePath())[0].state,
              (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(messages.empty());
}

TEST_F(Window, SimulateListsItsBoardsAsDevices)
{
    std::string error;
    ASSERT_TRUE(quillon::gui::StartSimulation(error)) << error;
    refresh();
    const std::vector<std::string> serial = quillon::gui::SimulatedSerialPorts();
    ASSERT_EQ(serial.size(), 3u);
    for (const std::string& path : serial)
        EXPECT_NE(G::port(frame)->FindString(wxString::FromUTF8(path), true), wxNOT_FOUND) << path;
    moduleName("QSIM2");
    moduleName("QSIM8");
    // Nothing but the simulated boards: no port of the machine.
    EXPECT_EQ(G::port(frame)->GetCount(), 5u);
    // Every kind of device, whatever type is chosen.
    G::type(frame)->SetSelection(G::type(frame)->FindString("CEDAR-BOARD", true));
    refresh();
    EXPECT_EQ(G::port(frame)->GetCount(), 5u);
    add("DOGWOOD-BOARD", serial[2], "");
    add("CEDAR-BOARD", moduleName("QSIM8"), "");
    EXPECT_EQ(rows(3), (std::vector<std::string>{"16", "8"}));
    EXPECT_TRUE(messages.empty());
    quillon::gui::StopSimulation();
    setenv("USB_RELAY_SIM", hidStatePath().c_str(), 1);
}

// What `quillon --simulate` offers, page by page, as the README shows it
// (scripts/take-screenshots.sh takes the README's pictures from this walk).
TEST_F(Window, TourOfTheSimulatedBoards)
{
    std::string error;
    ASSERT_TRUE(quillon::gui::StartSimulation(error)) << error;
    frame->SetTitle("Quillon (simulated boards)");
    refresh();
    shot("start");
    const std::vector<std::string> serial = quillon::gui::SimulatedSerialPorts();
    ASSERT_EQ(serial.size(), 3u);
    add("ALDER-BOARD", serial[0], "");
    add("BIRCH-BOARD", serial[1], "8");
    add("DOGWOOD-BOARD", serial[2], "");
    add("CEDAR-BOARD", moduleName("QSIM8"), "");
    ASSERT_TRUE(messages.empty()) << messages.front().text;
    ASSERT_EQ(rows(3), (std::vector<std::string>{"8", "8", "16", "8"}));
    shot("boards-listed");

    doubleClickRow(G::list(frame), 2);
    ASSERT_TRUE(pumpUntil([&] { return G::relayButton(panel, 16) != nullptr; }));
    for (int relay : {2, 7, 11})
        click(G::relayButton(panel, relay));
    EXPECT_EQ(G::relayState(panel, 11)->GetLabel(), "ON");
    shot("manual-dogwood-16");
    doubleClickRow(G::list(frame), 0);
    ASSERT_TRUE(pumpUntil([&] { return G::active(panel) == panel->GetOpenBoards()[0]; }));
    click(G::relayButton(panel, 3));
    shot("manual-alder-8");

    click(G::testModeButton(frame));
    click(G::testButton(panel));
    ASSERT_TRUE(pumpUntil([&] { return G::display(panel)->GetBackgroundColour() == *wxGREEN; }));
    shot("test-running");
    ASSERT_TRUE(pumpUntil([&] { return !G::testStarted(frame); }, 15000));

    // The two-board example: its 4-relay program is left free (the
    // simulated boards have 8 and 16 relays), its 8-relay one runs on the
    // BIRCH-BOARD.
    click(G::programmerModeButton(frame));
    auto* path = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("filepath", panel));
    ASSERT_NE(path, nullptr);
    path->SetValue((std::filesystem::path(QUILLON_SOURCE_DIR) / "examples" /
                    "two-boards.yaml")
                       .string());
    press(panel, loadButtonID);
    ASSERT_TRUE(pumpUntil([&] { return !panel->ProgramLoading(); }, 20000));
    press(panel, blankButtonID);
    clickRow(G::list(frame), 1);
    press(panel, addButtonID);
    shot("programmer");
    press(panel, startButtonID);
    auto* runstate = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("runstate", panel));
    ASSERT_NE(runstate, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return runstate->GetLabel().Contains("instruction 2"); }));
    shot("programmer-running");
    press(panel, stopButtonID);
    EXPECT_TRUE(messages.empty()) << messages.front().text;
    frame->Close(true);
    frame = nullptr;
    pump(100);
    quillon::gui::StopSimulation();
    setenv("USB_RELAY_SIM", hidStatePath().c_str(), 1);
}

// ------------------------------------------------------------- Manual page

TEST_F(Window, ToggleWritesTheWholeStateAndShowsIt)
{
    auto& sim = addSim(BoardKind::Alder, 4);
    refresh();
    add("ALDER-BOARD", nameOf(sim), "");
    doubleClickRow(G::list(frame), 0);
    ASSERT_TRUE(pumpUntil([&] { return G::relayButton(panel, 3) != nullptr; }));
    sim.clearReceived();

    click(G::relayButton(panel, 3));
    ASSERT_TRUE(sim.waitForBytes(1, std::chrono::milliseconds(2000)));
    // Active-low, relays 1..4 in bits 0..3: only relay 3 on.
    EXPECT_EQ(bytesOf(sim), std::vector<int>{0x0B});
    EXPECT_EQ(sim.relays(), (std::vector<int>{0, 0, 1, 0}));
    const char* expected[] = {"OFF", "OFF", "ON", "OFF"};
    for (int n = 1; n <= 4; ++n) {
        wxStaticText* text = G::relayState(panel, n);
        EXPECT_EQ(text->GetLabel(), expected[n - 1]) << "relay " << n;
        EXPECT_EQ(text->GetForegroundColour(), n == 3 ? wxColour(0, 255, 0) : wxColour(255, 0, 0));
    }
    shot("manual-alder-4-toggled");

    // Relays 1 and 2 carry the identifiers of main-window controls (5154,
    // 5155; 5156 is "Refresh"): their clicks must stay in the panel.
    G::port(frame)->Append("marker");
    G::port(frame)->SetSelection(static_cast<int>(G::port(frame)->GetCount()) - 1);
    press(G::relayButton(panel, 3));
    press(G::relayButton(panel, 1));
    EXPECT_EQ(G::port(frame)->GetValue(), "marker");
    EXPECT_EQ(bytesOf(sim), (std::vector<int>{0x0B, 0x0F, 0x0E}));
    EXPECT_EQ(G::relayState(panel, 1)->GetLabel(), "ON");
    EXPECT_EQ(G::relayState(panel, 3)->GetLabel(), "OFF");
    EXPECT_TRUE(messages.empty());
}

TEST_F(Window, ToggleSwitchesAModuleChannel)
{
    setModules({{"QHID2", 2, {}}});
    refresh();
    add("CEDAR-BOARD", moduleName("QHID2"), "");
    press(frame, manualmodebuttonId);
    ASSERT_NE(G::relayButton(panel, 2), nullptr);
    press(G::relayButton(panel, 2));
    const auto modules = quillon::sim::readHidState(hidStatePath());
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].state, (std::vector<int>{0, 1}));
    EXPECT_EQ(G::relayState(panel, 2)->GetLabel(), "ON");
    shot("manual-cedar-2");
}

TEST_F(Window, BoardVanishingOnAClickIsDroppedOnce)
{
    auto& sim = addSim(BoardKind::Alder, 4);
    refresh();
    add("ALDER-BOARD", nameOf(sim), "");
    press(frame, manualmodebuttonId);
    ASSERT_NE(G::relayButton(panel, 1), nullptr);
    // The board stops taking bytes with its device still there (a device
    // that is gone greys the toggles before any click can reach it).
    sim.setFault(quillon::sim::Fault::Stalled);

    click(G::relayButton(panel, 1));
    ASSERT_TRUE(pumpUntil([&] { return G::canva(panel) && G::canvaRelays(G::canva(panel)) == 0; }));
    EXPECT_EQ(texts(), std::vector<std::string>{kDisconnected});
    EXPECT_EQ(messages[0].title, "Error");
    EXPECT_EQ(G::list(frame)->GetItemCount(), 0);
    EXPECT_EQ(panel->GetOpenBoards(), std::vector<Serialrelay*>{nullptr});
    EXPECT_EQ(G::relayButton(panel, 1), nullptr);
    pump(200);
    EXPECT_EQ(messages.size(), 1u);
}

// Each relay's text and button sit on the box that carries its label.
TEST_F(Window, ControlsLieOnTheirDrawnBoxes)
{
    std::vector<std::pair<int, relayboard>> pictures = {
        {1, ALDERBOARD}, {2, BIRCHBOARD}, {4, CEDARBOARD}, {8, ALDERBOARD},  {8, BIRCHBOARD},
        {8, CEDARBOARD}, {8, DOGWOODBOARD}, {16, DOGWOODBOARD}, {16, BIRCHBOARD}};
    // And every count every type can have.
    for (const quillon::BoardProfile& p : quillon::boardProfiles)
        for (int relays : p.relayCounts)
            pictures.emplace_back(relays, p.type);
    for (const auto& [relays, board] : pictures) {
        SCOPED_TRACE(std::to_string(relays) + " relays, type " + std::to_string(board));
        panel->CreateManuallayout(relays, board);
        panel->CreateManualControls(relays, board);
        pump(50);
        DrawingCanva* canva = G::canva(panel);
        const wxSize client = canva->GetClientSize();
        const auto boxes = quillon::boardBoxes(relays, board, client.x, client.y);
        ASSERT_EQ(boxes.size(), static_cast<std::size_t>(relays));
        // Twice: as built, and laid out again (a resize) after every relay
        // went on, so the state texts' changed labels must not move anything.
        for (const char* state : {"OFF", "ON"}) {
            SCOPED_TRACE(state);
            for (const quillon::RelayBox& box : boxes)
                G::relayState(panel, box.relay)->SetLabel(state);
            canva->Layout();
            for (const quillon::RelayBox& box : boxes) {
                const wxPoint button = G::relayButton(panel, box.relay)->GetPosition();
                const wxPoint text = G::relayState(panel, box.relay)->GetPosition();
                EXPECT_NEAR(button.x, box.x + 65, 1) << box.label;
                EXPECT_NEAR(button.y, box.y + 10, 1) << box.label;
                EXPECT_NEAR(text.x, box.x + 5, 1) << box.label;
                EXPECT_NEAR(text.y, box.y + (relays == 1 ? 25 : 10), 1) << box.label;
            }
        }
    }
    // The empty page: a canvas with nothing on it.
    panel->CreateManuallayout(0, NOBOARD);
    panel->CreateManualControls(0, NOBOARD);
    EXPECT_EQ(G::canva(panel)->GetChildren().size(), 0u);
}

// --------------------------------------------------------------- Test page

TEST_F(Window, TestWalksTheRelaysOnceAndIgnoresPressesMeanwhile)
{
    auto& sim = addSim(BoardKind::Alder, 4);
    refresh();
    add("ALDER-BOARD", nameOf(sim), "");
    click(G::testModeButton(frame));
    ASSERT_NE(G::testPanel(panel), nullptr);
    sim.clearReceived();

    click(G::testButton(panel));
    EXPECT_TRUE(G::testStarted(frame));
    press(G::testButton(panel));  // a second press: ignored
    ASSERT_TRUE(pumpUntil([&] { return G::display(panel)->GetBackgroundColour() == *wxGREEN; }));
    shot("test-running");
    // The mode buttons do nothing while the test runs.
    press(frame, manualmodebuttonId);
    press(frame, progammermodebuttonId);
    EXPECT_EQ(G::test(frame), 1);
    EXPECT_NE(G::testPanel(panel), nullptr);

    ASSERT_TRUE(pumpUntil([&] { return !G::testStarted(frame); }, 10000));
    pump(100);
    // K1..K4 on (active-low), each followed by all off.
    EXPECT_EQ(bytesOf(sim), (std::vector<int>{0x0E, 0x0F, 0x0D, 0x0F, 0x0B, 0x0F, 0x07, 0x0F}));
    const auto rx = sim.received();
    ASSERT_EQ(rx.size(), 8u);
    for (std::size_t i = 1; i < rx.size(); ++i) {
        const double gap = std::chrono::duration<double, std::milli>(rx[i].at - rx[i - 1].at).count();
        EXPECT_GE(gap, 450.0);
    }
    EXPECT_EQ(G::relayText(panel)->GetLabel(), "K4");
    EXPECT_EQ(G::display(panel)->GetBackgroundColour(), *wxRED);
    // The walk's end is said, not only seen.
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Test of board 0 ended: K1 to K4 each switched on and off");
    EXPECT_TRUE(messages.empty());
}

TEST_F(Window, TestWithoutABoardSaysSoAndModesStillWork)
{
    click(G::testModeButton(frame));
    wxWindowList labels = G::testPanel(panel)->GetChildren();
    std::vector<std::string> shown;
    for (wxWindow* w : labels)
        if (auto* t = dynamic_cast<wxStaticText*>(w))
            shown.push_back(t->GetLabel().utf8_string());
    EXPECT_EQ(shown, (std::vector<std::string>{"ID : NONE", "BOARD : NONE"}));
    expectReadableTexts(G::testPanel(panel));
    shot("test-empty");
    press(G::testButton(panel));
    press(G::testButton(panel));
    EXPECT_EQ(texts(), (std::vector<std::string>{"No board to test", "No board to test"}));
    EXPECT_FALSE(G::testStarted(frame));
    press(frame, manualmodebuttonId);
    EXPECT_EQ(G::manual(frame), 1);
    EXPECT_EQ(G::testPanel(panel), nullptr);
}

TEST_F(Window, UnplugDuringATestDropsTheBoard)
{
    auto& sim = startAlderTest(4);
    ASSERT_TRUE(sim.waitForBytes(1, std::chrono::milliseconds(2000)));
    sim.unplug();
    // The worker meets the failure within a step and reports it to the
    // window. Until the window has dealt with it the test still runs: a mode
    // button pressed meanwhile is ignored, and the failure cannot put the Test
    // page over another mode's page. Waited for without handling the
    // window's events, which would deal with the report.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!G::testWorkerDone(panel) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(G::testWorkerDone(panel));
    press(frame, manualmodebuttonId);
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty() && !G::testStarted(frame); }, 5000));
    pump(200);
    EXPECT_EQ(texts(), std::vector<std::string>{kDisconnected});
    EXPECT_EQ(G::list(frame)->GetItemCount(), 0);
    EXPECT_EQ(G::active(panel), nullptr);
    EXPECT_EQ(G::test(frame), 1);
    EXPECT_EQ(G::manual(frame), 0);
    std::vector<std::string> shown;
    for (wxWindow* w : G::testPanel(panel)->GetChildren())
        if (auto* t = dynamic_cast<wxStaticText*>(w))
            shown.push_back(t->GetLabel().utf8_string());
    EXPECT_EQ(shown, (std::vector<std::string>{"ID : NONE", "BOARD : NONE"}));
    // The test is over: the mode buttons work again.
    press(frame, manualmodebuttonId);
    EXPECT_EQ(G::manual(frame), 1);
    EXPECT_NE(G::canva(panel), nullptr);
}

TEST_F(Window, RemoveIsRefusedWhileATestRuns)
{
    startAlderTest(2);
    G::list(frame)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    press(G::removeButton(frame));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(G::list(frame)->GetItemCount(), 1);
    ASSERT_TRUE(pumpUntil([&] { return !G::testStarted(frame); }, 5000));
    messages.clear();
    press(G::removeButton(frame));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(G::list(frame)->GetItemCount(), 0);
    // The page's board was removed: it shows none.
    EXPECT_EQ(testLabels(panel), (std::vector<std::string>{"ID : NONE", "BOARD : NONE"}));
}

TEST_F(Window, RemovingTheTestedBoardLeavesTheTestPageWithoutABoard)
{
    auto& first = addSim(BoardKind::Alder, 4);
    addSim(BoardKind::Alder, 2);
    refresh();
    for (auto& sim : sims)
        add("ALDER-BOARD", nameOf(*sim), "");
    click(G::testModeButton(frame));
    ASSERT_EQ(G::active(panel), panel->GetOpenBoards()[0]);
    ASSERT_EQ(testLabels(panel), (std::vector<std::string>{"ID : 0", "BOARD : ALDERBOARD"}));

    // Another board: the page stays on its board.
    wxPanel* page = G::testPanel(panel);
    G::list(frame)->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    click(G::removeButton(frame));
    EXPECT_EQ(G::testPanel(panel), page);
    EXPECT_EQ(G::active(panel), panel->GetOpenBoards()[0]);

    // The page's own board: Test has nothing to test.
    G::list(frame)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    click(G::removeButton(frame));
    EXPECT_EQ(G::list(frame)->GetItemCount(), 0);
    EXPECT_EQ(testLabels(panel), (std::vector<std::string>{"ID : NONE", "BOARD : NONE"}));
    EXPECT_EQ(G::active(panel), nullptr);
    first.clearReceived();
    click(G::testButton(panel));
    EXPECT_EQ(texts(), std::vector<std::string>{"No board to test"});
    EXPECT_FALSE(G::testStarted(frame));
    EXPECT_TRUE(first.receivedBytes().empty());
}

TEST_F(Window, ClosingDuringATestStopsTheWorker)
{
    auto& sim = startAlderTest(8);
    ASSERT_TRUE(sim.waitForBytes(1, std::chrono::milliseconds(2000)));
    frame->Close(true);
    frame = nullptr;
    pump(100);
    const std::size_t seen = sim.receivedBytes().size();
    pump(1200);
    EXPECT_EQ(sim.receivedBytes().size(), seen);
    EXPECT_LE(seen, 2u);
}

}  // namespace

// Run on a screen of 1366 x 768 (ctest gui.small_screen); elsewhere skipped.
TEST_F(Window, TheSmallestWindowShowsTheWholeLayout)
{
    const wxRect area = wxDisplay(static_cast<const wxWindow*>(frame)).GetClientArea();
    if (area.height < 900)
        GTEST_SKIP() << "a small screen scrolls instead";
    // A window shrunk as far as it goes, once the menu bar has its height.
    pump(200);
    frame->SetSize(frame->GetMinSize());
    pump(300);
    auto* main = GuiTestAccess::mainPanel(frame);
    EXPECT_LE(panel->GetScreenRect().GetBottom(), main->GetScreenRect().GetBottom())
        << "min " << frame->GetMinSize().y << ", client " << frame->GetClientSize().y;
    EXPECT_GE(panel->GetSize().y, panel->GetMinSize().y);
}

TEST_F(Window, SmallScreenFitsTheWorkArea)
{
    const wxRect area = wxDisplay(static_cast<const wxWindow*>(frame)).GetClientArea();
    if (area.height >= 900)
        GTEST_SKIP() << "the screen holds the whole layout";
    // As the program starts: the client size it asks for, centred.
    frame->SetClientSize(800, 600);
    frame->Centre(wxBOTH);
    pump(300);
    EXPECT_TRUE(area.Contains(frame->GetScreenRect())) << frame->GetScreenRect().GetBottom();
    auto* scrolled = dynamic_cast<wxScrolled<wxPanel>*>(GuiTestAccess::mainPanel(frame));
    ASSERT_NE(scrolled, nullptr);
    // The control panel keeps the room its pages need (the sixteen-relay
    // drawing), however little the screen has.
    EXPECT_GE(panel->GetSize().y, panel->GetMinSize().y);
    shot("small-screen-1366x768");
    scrolled->Scroll(0, scrolled->GetVirtualSize().y);
    pump(200);
    EXPECT_LE(panel->GetScreenRect().GetBottom(), scrolled->GetScreenRect().GetBottom());
    shot("small-screen-1366x768-scrolled");
}

// ON stays green and OFF red, each legible on the field it is drawn on, and
// so is the Test page's indicator: measured from the screen, in the GTK
// theme the test runs under (ctest runs it in Adwaita and in Adwaita:dark).
TEST_F(Window, OnOffAndTheTestIndicatorAreLegibleOnScreen)
{
    auto& sim = addSim(BoardKind::Alder, 4);
    refresh();
    add("ALDER-BOARD", nameOf(sim), "");
    press(frame, manualmodebuttonId);
    ASSERT_NE(G::relayButton(panel, 1), nullptr);
    click(G::relayButton(panel, 1));
    ASSERT_EQ(G::relayState(panel, 1)->GetLabel(), "ON");
    const std::string theme = std::getenv("GTK_THEME") ? std::getenv("GTK_THEME") : "default";
    struct Case {
        int relay;
        const char* label;
        wxColour designed;
    };
    for (const Case& c : {Case{1, "ON", wxColour(0, 255, 0)}, Case{2, "OFF", wxColour(255, 0, 0)}}) {
        wxStaticText* text = G::relayState(panel, c.relay);
        EXPECT_EQ(text->GetLabel(), c.label);
        EXPECT_EQ(text->GetForegroundColour(), c.designed) << c.label;
        const ScreenText seen = readOnScreen(text);
        EXPECT_GE(seen.ratio, 4.5) << c.label << " in " << theme << ": " << seen.text.GetAsString(wxC2S_HTML_SYNTAX)
                                   << " on " << seen.background.GetAsString(wxC2S_HTML_SYNTAX);
    }
    shot("manual-on-off");

    // The indicator shows K1 as it is before a test: on, green.
    press(frame, testmodebuttonId);
    ASSERT_NE(G::display(panel), nullptr);
    EXPECT_EQ(G::display(panel)->GetBackgroundColour(), *wxGREEN);
    ScreenText seen = readOnScreen(G::relayText(panel));
    EXPECT_GE(seen.ratio, 4.5) << "K1 on green in " << theme;
    shot("test-k1-on");
    press(frame, manualmodebuttonId);
    click(G::relayButton(panel, 1));
    press(frame, testmodebuttonId);
    EXPECT_EQ(G::display(panel)->GetBackgroundColour(), *wxRED);
    seen = readOnScreen(G::relayText(panel));
    EXPECT_GE(seen.ratio, 4.5) << "K1 on red in " << theme;
    EXPECT_TRUE(messages.empty());
}

// Keyboard only: Enter on the board list opens the row the keyboard is on
// (the first one before any is chosen), Tab takes one stop per choice box,
// and each "Toggle" tells assistive tools which relay it switches.
TEST_F(Window, KeyboardOpensRowsAndNamesTheToggles)
{
    auto& four = addSim(BoardKind::Alder, 4);
    auto& eight = addSim(BoardKind::Alder, 8);
    refresh();
    add("ALDER-BOARD", nameOf(four), "");
    add("ALDER-BOARD", nameOf(eight), "");
    ASSERT_TRUE(messages.empty());
    panel->SetRelayNames(panel->GetOpenBoards()[0], {"pump", "", "valve"});
    wxUIActionSimulator keys;
    auto relaysShown = [this] { return G::canva(panel) ? G::canvaRelays(G::canva(panel)) : -1; };
    EXPECT_LE(relaysShown(), 0);

    G::list(frame)->SetFocus();
    pump(100);
    keys.Char(WXK_RETURN);
    ASSERT_TRUE(pumpUntil([&] { return relaysShown() == 4; })) << relaysShown();
    const std::vector<std::string> named = {"Toggle K1 (pump)", "Toggle K2", "Toggle K3 (valve)", "Toggle K4"};
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(G::relayButton(panel, n)->GetLabel(), "Toggle");
        EXPECT_EQ(quillon::gui::AccessibleName(G::relayButton(panel, n)).utf8_string(), named[n - 1]);
    }

    G::list(frame)->SetFocus();
    keys.Char(WXK_DOWN);
    keys.Char(WXK_RETURN);
    ASSERT_TRUE(pumpUntil([&] { return relaysShown() == 8; })) << relaysShown();
    EXPECT_EQ(quillon::gui::AccessibleName(G::relayButton(panel, 8)).utf8_string(), "Toggle K8");
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1).utf8_string(), "Manual: board 1, ALDER-BOARD on " + nameOf(eight));

    // One tab stop per choice box: type, then device, then relay count.
    frame->FindWindow(refreshbuttonId)->SetFocus();
    pump(100);
    keys.Char(WXK_TAB);
    pump(100);
    EXPECT_EQ(wxWindow::FindFocus(), G::type(frame));
    keys.Char(WXK_TAB);
    pump(100);
    EXPECT_EQ(wxWindow::FindFocus(), G::port(frame));
    keys.Char(WXK_TAB);
    pump(100);
    EXPECT_EQ(wxWindow::FindFocus(), G::count(frame));
    EXPECT_TRUE(messages.empty());
}

// Manual and Test show the same board: the one open on either page, not
// the topmost row; each page's board is named in the status bar.
// The mode buttons open the topmost row's board, as designed, whatever board
// the other page had open: each page and the status bar name the board, so
// the operator sees which one a page works on.
TEST_F(Window, EveryPageNamesTheBoardItWorksOn)
{
    auto& alder = addSim(BoardKind::Alder, 4);
    auto& dogwood = addSim(BoardKind::Dogwood, 16);
    refresh();
    add("ALDER-BOARD", nameOf(alder), "");
    add("DOGWOOD-BOARD", nameOf(dogwood), "");
    doubleClickRow(G::list(frame), 1);
    ASSERT_EQ(G::canvaRelays(G::canva(panel)), 16);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1).utf8_string(),
              "Manual: board 1, DOGWOOD-BOARD on " + nameOf(dogwood));
    click(G::testModeButton(frame));
    std::vector<std::string> shown;
    for (wxWindow* w : G::testPanel(panel)->GetChildren())
        if (auto* t = dynamic_cast<wxStaticText*>(w))
            shown.push_back(t->GetLabel().utf8_string());
    EXPECT_EQ(shown, (std::vector<std::string>{"ID : 0", "BOARD : ALDERBOARD"}));
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1).utf8_string(),
              "Test: board 0, ALDER-BOARD on " + nameOf(alder));
    click(G::manualButton(frame));
    EXPECT_EQ(G::canvaRelays(G::canva(panel)), 4);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1).utf8_string(),
              "Manual: board 0, ALDER-BOARD on " + nameOf(alder));
    EXPECT_TRUE(messages.empty());
}

// An HID module that stops answering is marked like a serial board, its
// toggles greyed; one that answers again is connected as before.
TEST_F(Window, ModuleThatStopsAnsweringIsMarkedUntilItAnswers)
{
    setModules({{"QHID2", 2, {}}});
    refresh();
    add("CEDAR-BOARD", moduleName("QHID2"), "");
    press(frame, manualmodebuttonId);
    ASSERT_NE(G::relayButton(panel, 1), nullptr);
    wxStatusBar* bar = frame->GetStatusBar();
    ASSERT_TRUE(pumpUntil([&] { return bar->GetStatusText(2) == "1 board connected"; }));

    setModules({});
    ASSERT_TRUE(pumpUntil([&] { return rows(5)[0] == "gone: no device"; }, 3000));
    EXPECT_EQ(bar->GetStatusText(2), "0 boards connected");
    EXPECT_FALSE(G::relayButton(panel, 1)->IsEnabled());

    setModules({{"QHID2", 2, {}}});
    ASSERT_TRUE(pumpUntil([&] { return rows(5)[0] == "connected"; }, 3000)) << rows(5)[0];
    EXPECT_EQ(bar->GetStatusText(2), "1 board connected");
    EXPECT_TRUE(G::relayButton(panel, 1)->IsEnabled());
    press(G::relayButton(panel, 1));
    EXPECT_EQ(quillon::sim::readHidState(hidStatePath())[0].state, (std::vector<int>{1, 0}));
    EXPECT_TRUE(messages.empty());
}
