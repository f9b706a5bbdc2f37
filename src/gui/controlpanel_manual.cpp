// Manual page: the board drawing with a state text and a "Toggle" button on
// every relay box.
#include <wx/sizer.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>

#include "accessible.h"
#include "boardgeometry.h"
#include "controlpanel.h"
#include "drawingcanva.h"
#include "guisupport.h"

namespace {
const wxColour kStateField(0, 0, 0);
}  // namespace

void ControlPanel::CreateManuallayout(int relaynumber, relayboard board)
{
    CleanAfterProgrammer();
    DestroyPage();
    const wxSize size = GetSize();
    canva = new DrawingCanva(relaynumber, board, this, wxID_ANY, wxDefaultPosition, size);
    GetSizer()->Add(canva, 1, wxEXPAND | wxALL, 0);
}

void ControlPanel::CreateManualControls(int relaynumber, relayboard board)
{
    switch (relaynumber) {
    case 1: Relay1Controls(board); break;
    case 2: Relay2Controls(board); break;
    case 4: Relay4Controls(board); break;
    case 8: Relay8Controls(board); break;
    case 16: Relay16Contols(board); break;
    default:
        // The other counts the type's row allows have a drawing too.
        if (!quillon::boardColumns(relaynumber, board).left.empty())
            RelayControls(relaynumber, board);
        break;
    }
}

void ControlPanel::Relay1Controls(relayboard board) { RelayControls(1, board); }
void ControlPanel::Relay2Controls(relayboard board) { RelayControls(2, board); }
void ControlPanel::Relay4Controls(relayboard board) { RelayControls(4, board); }
void ControlPanel::Relay8Controls(relayboard board) { RelayControls(8, board); }
void ControlPanel::Relay16Contols(relayboard board) { RelayControls(16, board); }

// One builder for every count: the rows and columns come from the same
// geometry the canvas draws, so each relay's controls sit on the box that
// carries its label. Sizes and gaps are device-independent like the boxes.
// Each cell is 50 x 50 and the rows are 30 apart, matching the drawing's
// 80-pixel pitch: the text lands 5 right of and 10 below a box's corner, the
// button 65 right and 10 below.
void ControlPanel::RelayControls(int relaynumber, relayboard board)
{
    if (!canva)
        return;
    for (int n = 1; n <= relaynumber; ++n)
        RelayButton(n) = new wxButton(canva, k1Id + n - 1, "Toggle", wxPoint(100, 100),
                                      FromDIP(wxSize(50, 50)));
    const auto named = relaynames.find(activeboard.load());
    const BoardRules* ruled = RulesOf(activeboard.load());
    for (int n = 1; n <= relaynumber; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        std::string tip;
        if (named != relaynames.end() && i < named->second.size())
            tip = named->second[i];
        // Every button says "Toggle": its accessible name says which relay.
        quillon::gui::SetAccessibleName(RelayButton(n), wxString::Format("Toggle K%d", n) +
                                                            (tip.empty() ? wxString()
                                                                         : " (" + wxString::FromUTF8(tip) + ")"));
        if (ruled != nullptr) {
            if (const std::string groups = ruled->rules.groupsOf(i); !groups.empty())
                tip += (tip.empty() ? "" : "\n") + std::string("interlock group ") + groups;
            if (const auto limit = ruled->rules.limitOf(i))
                tip += (tip.empty() ? "" : "\n") + std::string("switched off after ") +
                       quillon::formatBenchDuration(*limit) + " on";
        }
        if (!tip.empty())
            RelayButton(n)->SetToolTip(wxString::FromUTF8(tip));
    }
    for (int n = 1; n <= relaynumber; ++n) {
        // The text keeps its size when its label changes, so that "ON" and
        // "OFF" never move the controls at the next layout (in the one-relay
        // row the button's place depends on the text's width).
        wxStaticText* text = new wxStaticText(canva, wxID_ANY, "OFF", wxPoint(100, 100),
                                              FromDIP(wxSize(20, 20)), wxST_NO_AUTORESIZE);
        // GTK's usual font makes "OFF" wider than 20 pixels, and a fixed
        // width would clip it: a smaller font keeps it inside the 25-pixel
        // strip left of the box's line, and the text is as wide as "OFF".
        text->SetFont(text->GetFont().Smaller());
        // The designed green and red are legible on a dark field (15:1 and
        // 5.3:1), not on the white drawing (1.4:1 for green).
        text->SetBackgroundColour(kStateField);
        const wxSize size(std::max(FromDIP(20), text->GetTextExtent("OFF").x), FromDIP(20));
        text->SetMinSize(size);
        text->SetSize(size);
        RelayState(n) = text;
    }
    UpdateState();

    auto* controlssizer = new wxBoxSizer(wxHORIZONTAL);
    controlssizer->AddStretchSpacer(1);
    if (relaynumber == 1) {
        controlssizer->Add(statek1, 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
        controlssizer->AddSpacer(FromDIP(40));
        controlssizer->Add(k1, 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
    } else {
        const quillon::BoardColumns cols = quillon::boardColumns(relaynumber, board);
        auto grid = [&](const std::vector<int>& relays) {
            auto* frame = new wxGridSizer(static_cast<int>(relays.size()), 2, FromDIP(30), FromDIP(10));
            for (int r : relays) {
                frame->Add(RelayState(r), 0, 0, 0);
                frame->Add(RelayButton(r), 0, 0, 0);
            }
            return frame;
        };
        controlssizer->Add(grid(cols.left), 0, wxALIGN_CENTER_VERTICAL, 0);
        if (!cols.right.empty()) {
            controlssizer->AddSpacer(FromDIP(20));
            controlssizer->Add(grid(cols.right), 0, wxALIGN_CENTER_VERTICAL, 0);
        }
    }
    controlssizer->AddStretchSpacer(1);
    canva->SetSizerAndFit(controlssizer);
    Layout();
    CreateRuleMarks(relaynumber);
    ShowPresence();
}

void ControlPanel::SetRelayNames(const Serialrelay* board, std::vector<std::string> names)
{
    relaynames[board] = std::move(names);
}

void ControlPanel::SetRelayRules(const Serialrelay* board, quillon::RelayRules rules)
{
    if (rules.empty()) {
        relayrules.erase(board);
        return;
    }
    relayrules[board] = BoardRules{std::move(rules), {}};
    if (relayrules[board].rules.hasLimits() && !limittimer.IsRunning()) {
        // A quarter of a second late at most: limits are a second or more.
        limittimer.SetOwner(this);
        Bind(wxEVT_TIMER, &ControlPanel::OnLimitTimer, this, limittimer.GetId());
        limittimer.Start(250);
    }
}

ControlPanel::BoardRules* ControlPanel::RulesOf(const Serialrelay* board)
{
    const auto it = relayrules.find(board);
    return it == relayrules.end() ? nullptr : &it->second;
}

void ControlPanel::OnLimitTimer(wxTimerEvent&)
{
    // A running program's worker and the Test walk keep the board to
    // themselves (a program keeps the limits itself).
    if (TestRunning())
        return;
    const auto now = quillon::RelayClock::now();
    for (Serialrelay* board : openboards) {
        BoardRules* ruled = board ? RulesOf(board) : nullptr;
        if (ruled == nullptr || !ruled->rules.hasLimits() || BoardInRunningProgram(board->getId()))
            continue;
        std::vector<int> state = board->getState();
        quillon::noteWritten(ruled->onSince, state, now);
        const auto due = quillon::expiredRelays(ruled->rules, ruled->onSince, now);
        if (due.empty())
            continue;
        for (std::size_t i : due)
            if (i < state.size())
                state[i] = 0;
        if (board->setState(state) != 1)
            continue;  // the next click on it reports the board
        quillon::noteWritten(ruled->onSince, state, now);
        Say(wxString::Format("Board %d: ", board->getId()) +
            wxString::FromUTF8(quillon::limitReason(ruled->rules, due)));
        if (board == activeboard.load())
            UpdateState();
    }
    ShowRuleMarks();
}

void ControlPanel::UpdateState()
{
    Serialrelay* board = activeboard.load();
    if (!board)
        return;
    const std::vector<int> status = board->getState();
    for (int k = 0; k < board->getRelayNumber() && k < kRelayControls && k < static_cast<int>(status.size()); ++k) {
        wxStaticText* text = RelayState(k + 1);
        if (!text)
            continue;
        if (status[static_cast<std::size_t>(k)] != 0) {
            text->SetForegroundColour(wxColour(0, 255, 0));
            text->SetLabel("ON");
        } else {
            text->SetForegroundColour(wxColour(255, 0, 0));
            text->SetLabel("OFF");
        }
    }
}

void ControlPanel::ToggleSafe(int relay)
{
    Serialrelay* board = activeboard.load();
    if (!board || relay < 1 || relay > kRelayControls)
        return;
    // An HID module is read first: the toggle and the interlock plan start
    // from what it holds, a relay another program switched included.
    (void)board->moduleAnswers();
    std::vector<int> state = board->getState();
    state.resize(static_cast<std::size_t>(quillon::maxStateWidth), 0);
    const auto index = static_cast<std::size_t>(relay - 1);
    bool written = false;
    if (BoardRules* ruled = RulesOf(board)) {
        // A relay of a group goes on only after the others of its group
        // are off, in a write of their own, for the group's delay. The
        // window waits that long, as it waits for any write.
        const std::vector<int> current = state;
        quillon::RelayRequest request(state.size());
        request[index] = state[index] == 0;
        quillon::applyRequest(ruled->rules, state, request);
        const quillon::WritePlan plan = quillon::planWrites(ruled->rules, current, state);
        written = true;
        if (plan.breakState) {
            // Say why the others of the group go off.
            Say(wxString::Format("K%d on: its interlock group %s goes off first", relay,
                                 wxString::FromUTF8(ruled->rules.groupsOf(index))));
            written = board->setState(*plan.breakState) == 1;
            if (written) {
                quillon::noteWritten(ruled->onSince, *plan.breakState, quillon::RelayClock::now());
                UpdateState();
                Update();
                wxMilliSleep(static_cast<unsigned long>(plan.pause.count()));
            }
        }
        written = written && board->setState(state) == 1;
        if (written)
            quillon::noteWritten(ruled->onSince, state, quillon::RelayClock::now());
    } else {
        int& r = state[index];
        r = r == 0 ? 1 : 0;
        written = board->setState(state) == 1;
    }
    if (written) {
        // Shown once kept: a window that ends now leaves a record that
        // says what the relays hold.
        if (writeKeeper)
            if (const std::string why = writeKeeper(board); !why.empty())
                quillon::gui::ShowError(wxString::FromUTF8("state not kept: " + why));
        UpdateState();
        ShowRuleMarks();
        return;
    }
    quillon::gui::ShowError("Check hardware board disconnected");
    if (DropBoard(board)) {
        // The clicked button and its canvas are destroyed by the rebuild, so it
        // waits until this click's handler has returned, and is dropped when
        // the page was replaced meanwhile.
        const auto link = canva ? quillon::gui::PageLink::To(canva) : panellink;
        link->Post([this] {
            CreateManuallayout(0, NOBOARD);
            CreateManualControls(0, NOBOARD);
        });
    }
}

void ControlPanel::OnK1(wxCommandEvent&) { ToggleSafe(1); }
void ControlPanel::OnK2(wxCommandEvent&) { ToggleSafe(2); }
void ControlPanel::OnK3(wxCommandEvent&) { ToggleSafe(3); }
void ControlPanel::OnK4(wxCommandEvent&) { ToggleSafe(4); }
void ControlPanel::OnK5(wxCommandEvent&) { ToggleSafe(5); }
void ControlPanel::OnK6(wxCommandEvent&) { ToggleSafe(6); }
void ControlPanel::OnK7(wxCommandEvent&) { ToggleSafe(7); }
void ControlPanel::OnK8(wxCommandEvent&) { ToggleSafe(8); }
void ControlPanel::OnK9(wxCommandEvent&) { ToggleSafe(9); }
void ControlPanel::OnK10(wxCommandEvent&) { ToggleSafe(10); }
void ControlPanel::OnK11(wxCommandEvent&) { ToggleSafe(11); }
void ControlPanel::OnK12(wxCommandEvent&) { ToggleSafe(12); }
void ControlPanel::OnK13(wxCommandEvent&) { ToggleSafe(13); }
void ControlPanel::OnK14(wxCommandEvent&) { ToggleSafe(14); }
void ControlPanel::OnK15(wxCommandEvent&) { ToggleSafe(15); }
void ControlPanel::OnK16(wxCommandEvent&) { ToggleSafe(16); }
