// Boards whose device went away: the Manual page greys a gone board's
// toggles and says why, and offers Reconnect once the device is back. The
// button sits in the drawing's top-left corner, outside the relay layout,
// so the designed controls keep their places.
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
    const wxString why = gone ? wxString::Format("Board %d does not answer: its device %s is gone", id,
                                                 wxString::FromUTF8(board->getPort()))
                              : wxString();
    for (int n = 1; n <= kRelayControls && n <= board->getRelayNumber(); ++n) {
        wxButton* button = RelayButton(n);
        if (!button)
            continue;
        button->Enable(!gone);
        // The relay's own tooltip (names, rules) comes back with the page.
        if (gone)
            button->SetToolTip(why);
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
