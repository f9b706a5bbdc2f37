// Boards whose device went away: the Manual page greys a gone board's
// toggles and says why, and offers Reconnect once the device is back. The
// button sits in the drawing's top-left corner, outside the relay layout,
// so the designed controls keep their places.
#include <algorithm>
#include <chrono>
#include <string>

#include "controlpanel.h"
#include "drawingcanva.h"

void ControlPanel::SetPresence(int id, Presence state)
{
    const Presence before = PresenceOf(id);
    if (state == Presence::Connected)
        presence.erase(id);
    else
        presence[id] = state;
    if (before != state) {
        ShowPresence();
        ShowRunState();
    }
}

ControlPanel::Presence ControlPanel::PresenceOf(int id) const
{
    const auto found = presence.find(id);
    return found == presence.end() ? Presence::Connected : found->second;
}

void ControlPanel::SetReconnect(std::function<void(int id)> reconnect)
{
    reconnecthandler = std::move(reconnect);
}

void ControlPanel::SetStatusSink(std::function<void(const wxString&)> sink)
{
    statussink = std::move(sink);
}

void ControlPanel::Say(const wxString& text)
{
    if (statussink)
        statussink(text);
}

void ControlPanel::ShowPresence()
{
    Serialrelay* board = activeboard.load();
    if (!canva || !board)
        return;
    const int id = board->getId();
    const Presence state = PresenceOf(id);
    const bool gone = state != Presence::Connected;
    const std::string port = board->getPort();
    const wxString why = !gone          ? wxString()
                         : port.empty() ? wxString::Format("Board %d does not answer", id)
                                        : wxString::Format("Board %d does not answer: its device %s is gone", id,
                                                           wxString::FromUTF8(port));
    for (int n = 1; n <= kRelayControls && n <= board->getRelayNumber(); ++n) {
        wxButton* button = RelayButton(n);
        if (!button)
            continue;
        button->Enable(!gone);
        if (gone)
            button->SetToolTip(why);
        else if (button->GetToolTipText().StartsWith("Board "))
            button->UnsetToolTip();
    }
    if (state == Presence::Back && !reconnectbutton) {
        reconnectbutton = new wxButton(canva, wxID_ANY, "Reconnect", canva->FromDIP(wxPoint(5, 5)));
        reconnectbutton->SetToolTip(wxString::Format("The device of board %d is back: connect it again", id));
        reconnectbutton->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) {
            // The handler rebuilds the page, and the button with it: after
            // this click has been handled.
            CallAfter([this, id] {
                if (reconnecthandler)
                    reconnecthandler(id);
            });
        });
    } else if (state != Presence::Back && reconnectbutton) {
        reconnectbutton->Destroy();
        reconnectbutton = nullptr;
    }
}

void ControlPanel::CreateRuleMarks(int relaynumber)
{
    rulemarks.assign(static_cast<std::size_t>(kRelayControls), nullptr);
    const BoardRules* ruled = RulesOf(activeboard.load());
    if (!canva || !ruled)
        return;
    for (int n = 1; n <= relaynumber && n <= kRelayControls; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        if (ruled->rules.groupsOf(i).empty() && !ruled->rules.limitOf(i))
            continue;
        auto* mark = new wxStaticText(canva, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
        mark->SetFont(mark->GetFont().Smaller());
        // Dark on the white drawing, in any theme.
        mark->SetForegroundColour(wxColour(0, 0, 0));
        rulemarks[i] = mark;
    }
    ShowRuleMarks();
    canva->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] { PlaceRuleMarks(); });
    });
    PlaceRuleMarks();
}

void ControlPanel::PlaceRuleMarks()
{
    // Beside the relay's box, on its outer side (left of the left column,
    // right of the right one or of a single column), where the drawing is
    // empty. The state text sits 5 right of and 10 below the box's corner;
    // the box is 120 wide and 70 high.
    const wxSize size = FromDIP(wxSize(90, 34));
    const int middle = canva ? canva->GetClientSize().x / 2 : 0;
    for (std::size_t i = 0; i < rulemarks.size(); ++i) {
        wxStaticText* state = RelayState(static_cast<int>(i) + 1);
        if (!rulemarks[i] || !state)
            continue;
        const wxPoint box = state->GetPosition() - FromDIP(wxPoint(5, 10));
        const bool leftColumn = box.x + FromDIP(120) < middle;
        const int x = leftColumn ? box.x - FromDIP(6) - size.x : box.x + FromDIP(126);
        rulemarks[i]->SetSize(wxRect(wxPoint(x, box.y + FromDIP(18)), size));
        rulemarks[i]->SetWindowStyleFlag(leftColumn ? (wxST_NO_AUTORESIZE | wxALIGN_RIGHT) : wxST_NO_AUTORESIZE);
    }
}

void ControlPanel::ShowRuleMarks()
{
    Serialrelay* board = activeboard.load();
    const BoardRules* ruled = RulesOf(board);
    if (!canva || !ruled || rulemarks.empty())
        return;
    const std::vector<int> state = board->getState();
    const auto now = quillon::RelayClock::now();
    for (std::size_t i = 0; i < rulemarks.size(); ++i) {
        if (!rulemarks[i])
            continue;
        std::string text = ruled->rules.groupsOf(i).empty() ? "" : "interlock";
        if (const auto limit = ruled->rules.limitOf(i)) {
            const bool on = i < state.size() && state[i] != 0;
            std::string part = "max " + quillon::formatBenchDuration(*limit);
            if (on && i < ruled->onSince.size() && ruled->onSince[i].has_value()) {
                // Whole seconds, rounded up: "off in 1s" until it goes.
                const auto left = ruled->onSince[i].value() + *limit - now;
                const auto seconds = std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() / 1000 + 1);
                part = "off in " + std::to_string(seconds) + "s";
            }
            text += (text.empty() ? "" : "\n") + part;
        }
        const wxString label = wxString::FromUTF8(text);
        if (rulemarks[i]->GetLabel() != label) {
            rulemarks[i]->SetLabel(label);
            rulemarks[i]->SetToolTip(RelayButton(static_cast<int>(i) + 1)
                                         ? RelayButton(static_cast<int>(i) + 1)->GetToolTipText()
                                         : wxString());
        }
    }
}
