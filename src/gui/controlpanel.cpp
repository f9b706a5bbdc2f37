// Control panel core: construction, the board registry, the active board and
// the event table of every page.
#include "controlpanel.h"

#include <wx/sizer.h>

#include "drawingcanva.h"
#include "guisupport.h"

// Static on purpose: the k1..k3 identifiers share values with main-window
// controls, and a static table that handles them here keeps their clicks from
// ever reaching the frame.
// clang-format off
wxBEGIN_EVENT_TABLE(ControlPanel, wxPanel)
    EVT_BUTTON(testButtonId, ControlPanel::OntestButton)
    EVT_BUTTON(browseButtonID, ControlPanel::OnbrowseButton)
    EVT_BUTTON(loadButtonID, ControlPanel::OnloadButton)
    EVT_BUTTON(addButtonID, ControlPanel::OnaddButton)
    EVT_BUTTON(clearButtonID, ControlPanel::OnclearButton)
    EVT_BUTTON(startButtonID, ControlPanel::OnstartButton)
    EVT_BUTTON(stopButtonID, ControlPanel::OnstopButton)
    EVT_BUTTON(blankButtonID, ControlPanel::OnblankButton)
    EVT_BUTTON(k1Id, ControlPanel::OnK1)
    EVT_BUTTON(k2Id, ControlPanel::OnK2)
    EVT_BUTTON(k3Id, ControlPanel::OnK3)
    EVT_BUTTON(k4Id, ControlPanel::OnK4)
    EVT_BUTTON(k5Id, ControlPanel::OnK5)
    EVT_BUTTON(k6Id, ControlPanel::OnK6)
    EVT_BUTTON(k7Id, ControlPanel::OnK7)
    EVT_BUTTON(k8Id, ControlPanel::OnK8)
    EVT_BUTTON(k9Id, ControlPanel::OnK9)
    EVT_BUTTON(k10Id, ControlPanel::OnK10)
    EVT_BUTTON(k11Id, ControlPanel::OnK11)
    EVT_BUTTON(k12Id, ControlPanel::OnK12)
    EVT_BUTTON(k13Id, ControlPanel::OnK13)
    EVT_BUTTON(k14Id, ControlPanel::OnK14)
    EVT_BUTTON(k15Id, ControlPanel::OnK15)
    EVT_BUTTON(k16Id, ControlPanel::OnK16)
wxEND_EVENT_TABLE()
// clang-format on

ControlPanel::ControlPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxPanel(parent, id, pos, size, wxTAB_TRAVERSAL | wxNO_BORDER)
{
    // With this style wx leaves the background to paint handlers instead of erasing it first.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    panellink = quillon::gui::PageLink::To(this);
}

// The body runs while the members and child windows still exist. A std::thread destroyed while
// joinable terminates the process, so testworker has to be joined before member destruction
// starts.
ControlPanel::~ControlPanel()
{
    // Normally done by the frame before it closes; here so that no path can
    // leave a worker running against a destroyed panel.
    StopTest();
}

// Has to run before the first NewPage, which adds its page to the sizer set here. The empty canvas
// is not kept in a member; as a child window it goes with the first DestroyPage.
void ControlPanel::InitControlPanel()
{
    SetBackgroundColour(wxColour(100, 100, 100, 255));
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(new DrawingCanva(0, NOBOARD, this, wxID_ANY, wxDefaultPosition, wxDefaultSize), 1,
             wxEXPAND | wxALL, 0);
    SetSizerAndFit(box);
}

void ControlPanel::SetRelayList(wxListCtrl* list)
{
    relaylist = list;
}

void ControlPanel::SetTestStarted(std::atomic<bool>* test)
{
    // Only the pointer is kept, so the flag has to outlive its use by the panel and the worker.
    teststarted = test;
}

// The slot is simply the next one, and DropBoard later uses getId() as the index: the third board
// added lands in slot 2 and must have number 2. Slots emptied by RmBoard are not filled again.
void ControlPanel::AddBoard(Serialrelay* board)
{
    openboards.push_back(board);
}

// A copy of the registry, so later additions or removals do not disturb a caller's loop. Removed
// boards appear in it as null.
std::vector<Serialrelay*> ControlPanel::GetOpenBoards()
{
    return openboards;
}

// The slot is emptied, not erased, so that later boards keep their index: after removing 1 from 0,
// 1, 2, board 2 is still in slot 2. The board is neither closed nor freed, and activeboard keeps
// its value.
void ControlPanel::RmBoard(int id)
{
    if (id >= 0 && static_cast<std::size_t>(id) < openboards.size())
        openboards[static_cast<std::size_t>(id)] = nullptr;
}

void ControlPanel::AssignToBoard(int id)
{
    Serialrelay* board = nullptr;
    if (id >= 0 && static_cast<std::size_t>(id) < openboards.size())
        board = openboards[static_cast<std::size_t>(id)];
    // One store after the lookup, so the worker reads either the old board or the new one. An
    // unknown number or an emptied slot gives null.
    activeboard.store(board);
}

void ControlPanel::AssignToNull()
{
    activeboard.store(nullptr);
}

void ControlPanel::SelectedItem(int id)
{
    selecteditem = id;
}

wxPanel* ControlPanel::NewPage()
{
    // Comes first because the Programmer page's controls still exist here; DestroyPage deletes
    // them.
    CleanAfterProgrammer();
    DestroyPage();
    // The page takes the panel's full size at once, since adding it to the sizer does not lay it
    // out.
    auto* page = new wxPanel(this, wxID_ANY, wxDefaultPosition, GetSize(), wxTAB_TRAVERSAL | wxNO_BORDER);
    page->SetBackgroundColour(wxColour(100, 100, 100, 255));
    GetSizer()->Add(page, 1, wxEXPAND | wxALL, 0);
    return page;
}

void ControlPanel::DestroyPage()
{
    // The children are deleted immediately, so every pointer into the page dangles until it is
    // cleared below. relaylist is left alone: it was handed in from outside the page.
    DestroyChildren();
    canva = nullptr;
    programmerpanel = nullptr;
    testpanel = nullptr;
    displayPanel = nullptr;
    testrelaytext = nullptr;
    testButton = nullptr;
    browseButton = loadButton = addButton = clearButton = nullptr;
    startButton = stopButton = blankButton = nullptr;
    m_filePathCtrl = nullptr;
    m_listCtrl1 = m_listCtrl2 = m_listCtrl3 = nullptr;
    reconnectbutton = nullptr;
    rulemarks.clear();
    for (int n = 1; n <= kRelayControls; ++n) {
        RelayButton(n) = nullptr;
        RelayState(n) = nullptr;
    }
}

wxButton*& ControlPanel::RelayButton(int n)
{
    // Pointers to members, so one static table serves every instance and the returned reference
    // can be assigned to. RelayButton(3) reads entry 2, which is k3. The index is not checked: n
    // must be 1 to 16.
    static wxButton* ControlPanel::*const buttons[kRelayControls] = {
        &ControlPanel::k1,  &ControlPanel::k2,  &ControlPanel::k3,  &ControlPanel::k4,
        &ControlPanel::k5,  &ControlPanel::k6,  &ControlPanel::k7,  &ControlPanel::k8,
        &ControlPanel::k9,  &ControlPanel::k10, &ControlPanel::k11, &ControlPanel::k12,
        &ControlPanel::k13, &ControlPanel::k14, &ControlPanel::k15, &ControlPanel::k16};
    return this->*buttons[n - 1];
}

wxStaticText*& ControlPanel::RelayState(int n)
{
    // Entries must stay in relay order, matching the button table, so that one n means the same
    // relay in both.
    static wxStaticText* ControlPanel::*const texts[kRelayControls] = {
        &ControlPanel::statek1,  &ControlPanel::statek2,  &ControlPanel::statek3,
        &ControlPanel::statek4,  &ControlPanel::statek5,  &ControlPanel::statek6,
        &ControlPanel::statek7,  &ControlPanel::statek8,  &ControlPanel::statek9,
        &ControlPanel::statek10, &ControlPanel::statek11, &ControlPanel::statek12,
        &ControlPanel::statek13, &ControlPanel::statek14, &ControlPanel::statek15,
        &ControlPanel::statek16};
    return this->*texts[n - 1];
}

bool ControlPanel::DropBoard(Serialrelay* board)
{
    if (!board)
        return false;
    // Compares addresses only, so a pointer that is not registered is never dereferenced; getId()
    // is called after the match.
    bool registered = false;
    for (Serialrelay* b : openboards)
        if (b == board) {
            registered = true;
            break;
        }
    if (!registered)
        return false;

    const int n = board->getId();
    if (relaylist) {
        // Rows close up when one is deleted while board numbers stay, so the row is found by the
        // number in its first column, not by position.
        for (long row = 0; row < relaylist->GetItemCount(); ++row)
            if (wxAtoi(relaylist->GetItemText(row, 0)) == n) {
                relaylist->DeleteItem(row);
                break;
            }
    }
    const std::vector<Serialrelay*> boards = GetOpenBoards();
    // The board is closed through its slot, before RmBoard empties it.
    if (n >= 0 && static_cast<std::size_t>(n) < boards.size() && boards[static_cast<std::size_t>(n)])
        boards[static_cast<std::size_t>(n)]->closeCom();
    RmBoard(n);
    return true;
}
