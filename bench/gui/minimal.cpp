// The yardstick: the smallest wx program with a window of the same size,
// measured the way gui_bench measures quillon.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <cstdio>
#include <cstring>

#include "benchcommon.h"

namespace {
// main installs the app object and wxEntry drives it: OnInit builds and shows the frame, the
// panel's first paint prints the elapsed time and queues the close, and the loop then ends so that
// OnExit can print the peak memory.
class MinimalApp : public wxApp {
public:
    bool OnInit() override
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Minimal");
        auto* panel = new wxPanel(frame);
        panel->Bind(wxEVT_PAINT, [this, frame](wxPaintEvent& event) {
            event.Skip();
            // More paints can arrive before the queued close runs; the flag keeps them from
            // printing a second figure.
            if (painted)
                return;
            painted = true;
            std::printf("first-paint-ms %.2f\n", guibench::msSinceLaunch());
            if (!hold)
                CallAfter([frame] { frame->Close(true); });
        });
        frame->SetClientSize(800, 600);
        frame->Centre(wxBOTH);
        frame->Show(true);
        return true;
    }
    int OnExit() override
    {
        std::printf("peak-rss-kib %ld\n", guibench::peakRssKiB());
        std::fflush(stdout);
        return wxApp::OnExit();
    }
    bool painted = false;
    bool hold = false;
};
}  // namespace

int main(int argc, char** argv)
{
    auto* app = new MinimalApp;
    wxApp::SetInstance(app);
    return wxEntry(argc, argv);
}
