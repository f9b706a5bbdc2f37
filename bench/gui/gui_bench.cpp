// Window benchmarks, each run as its own process by run.sh:
//   gui_bench startup  start-up to the first paint of the board drawing
//   gui_bench memory   peak RSS with four simulated boards connected
//   gui_bench click    toggle click to the first byte at the simulated board
//   gui_bench load     Load of a large program on the Programmer page: how long
//                      the window's loop stands still, and the memory after
#include <wx/app.h>
#include <wx/uiaction.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "benchcommon.h"
#include "controlpanel.h"
#include "drawingcanva.h"
#include "guisupport.h"
#include "hidsim.h"
#include "mainframe.h"
#include "relayapp.h"
#include "simboard.h"
#include "usb_relay_device.h"

class GuiTestAccess {
public:
    static ControlPanel* panel(MainFrame* f) { return f->controlpanel; }
    static wxWindow* firstCanvas(MainFrame* f) { return f->controlpanel->GetChildren().front(); }
    static wxButton* relayButton(ControlPanel* p, int n) { return p->RelayButton(n); }
    static wxTextCtrl* filePath(ControlPanel* p) { return p->m_filePathCtrl; }
    static wxListCtrl* programs(ControlPanel* p) { return p->m_listCtrl1; }
    static void add(MainFrame* f, const wxString& type, const wxString& device, const wxString& count)
    {
        f->boardtype->SetSelection(f->boardtype->FindString(type, true));
        f->port->SetSelection(f->port->FindString(device, true));
        f->boardrelaynumber->SetSelection(count.empty() ? wxNOT_FOUND : f->boardrelaynumber->FindString(count, true));
        wxCommandEvent event(wxEVT_BUTTON, addbuttonId);
        f->GetEventHandler()->ProcessEvent(event);
    }
    static void open(MainFrame* f, int n)
    {
        ControlPanel* p = f->controlpanel;
        Serialrelay* b = p->GetOpenBoards()[static_cast<std::size_t>(n)];
        p->AssignToBoard(n);
        p->CreateManuallayout(b->getRelayNumber(), b->getType());
        p->CreateManualControls(b->getRelayNumber(), b->getType());
    }
};

namespace {

using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;

std::string mode;
// This run's own directory (mkdtemp): the simulated modules, the large
// program, and the window's settings and record of started boards, which
// must never be the user's own.
std::filesystem::path privateDir;

BoardConfig config(BoardKind kind, int relays)
{
    BoardConfig c;
    c.kind = kind;
    c.relays = relays;
    return c;
}

void pumpFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
    }
}

class BenchApp : public relayApp {
public:
    bool OnInit() override
    {
        // A benchmark runs unattended: a message box would wait for ever, so
        // each one is printed and fails the run instead.
        quillon::gui::SetMessageHandler([this](const wxString& text, const wxString& title, long) {
            std::fprintf(stderr, "message box \"%s\": %s\n", title.utf8_str().data(), text.utf8_str().data());
            boxes = true;
            return wxOK;
        });
        // Every mode discovers only simulated boards: a benchmark, like a
        // test, never opens the machine's own serial ports.
        simulateBench();
        if (mode == "startup")
            return startup();
        if (mode == "startup-noscan") {
            // The same start-up without device discovery: what the scan costs.
            quillon::gui::SetDeviceScanner([] { return onlinedev{}; });
            return startup();
        }
        if (mode == "memory" || mode == "click")
            return boards();
        if (mode == "load")
            return load();
        std::fprintf(stderr, "usage: gui_bench startup|memory|click|load\n");
        return false;
    }
    int OnExit() override
    {
        std::printf("peak-rss-kib %ld\n", guibench::peakRssKiB());
        std::fflush(stdout);
        sims.clear();
        if (!hidstate.empty())
            std::remove(hidstate.c_str());
        const int rc = relayApp::OnExit();
        return boxes ? 1 : rc;
    }

private:
    // Exactly the program's own start-up, then the first paint of the board
    // drawing (the last thing to appear).
    bool startup()
    {
        const double init = guibench::msSinceLaunch();
        if (!relayApp::OnInit())
            return false;
        std::printf("toolkit-ready-ms %.2f frame-shown-ms %.2f\n", init, guibench::msSinceLaunch());
        auto* top = static_cast<MainFrame*>(GetTopWindow());
        GuiTestAccess::firstCanvas(top)->Bind(wxEVT_PAINT, [this, top](wxPaintEvent& event) {
            event.Skip();
            if (painted)
                return;
            painted = true;
            std::printf("first-paint-ms %.2f\n", guibench::msSinceLaunch());
            CallAfter([top] { top->Close(true); });
        });
        return true;
    }

    // Four simulated boards: three serial types on pseudo-terminals and an
    // HID module through the library's simulated backend, and a scanner that
    // finds only them.
    void simulateBench()
    {
        hidstate = (privateDir / "hid-modules").string();
        quillon::sim::writeHidState(hidstate, {{"QBNCH", 8, {}}});
        wxSetEnv("USB_RELAY_SIM", hidstate);
        sims.push_back(std::make_unique<SimBoard>(config(BoardKind::Alder, 8)));
        sims.push_back(std::make_unique<SimBoard>(config(BoardKind::Birch, 8)));
        sims.push_back(std::make_unique<SimBoard>(config(BoardKind::Dogwood, 16)));
        for (auto& sim : sims)
            paths.push_back(sim->devicePath());
        quillon::gui::SetDeviceScanner([paths = paths] {
            quillon::ScanSources sources;
            sources.candidates = paths;
            sources.enumerate = usb_relay_device_enumerate;
            return quillon::scanBoard(sources);
        });
    }

    // The discovery name of the simulated module, as the window lists it.
    static std::string moduleName()
    {
        const onlinedev found = quillon::gui::ScanDevices();
        for (const FoundDevice& device : found)
            if (device.module != nullptr)
                return device.name;
        return {};
    }

    bool boards()
    {
        frame = new MainFrame("Quillon");
        frame->SetClientSize(800, 600);
        frame->Show(true);
        GuiTestAccess::add(frame, "ALDER-BOARD", paths[0], "");
        GuiTestAccess::add(frame, "BIRCH-BOARD", paths[1], "8");
        GuiTestAccess::add(frame, "DOGWOOD-BOARD", paths[2], "");
        if (mode == "memory") {
            GuiTestAccess::add(frame, "CEDAR-BOARD", moduleName(), "");
            const auto n = GuiTestAccess::panel(frame)->GetOpenBoards().size();
            std::printf("boards-connected %zu\n", n);
            GuiTestAccess::open(frame, 2);
            CallAfter([this] {
                pumpFor(500);
                frame->Close(true);
            });
        } else {
            GuiTestAccess::open(frame, 0);
            CallAfter([this] { clicks(); });
        }
        return true;
    }

    // A program of 200,000 instructions (about 5.9 MB): one config, one
    // looping program that walks relay 1 on and off.
    static std::string writeLargeProgram()
    {
        const auto path = privateDir / "large-program.yaml";
        std::FILE* f = std::fopen(path.string().c_str(), "w");
        if (!f)
            return {};
        std::fputs("config:\n  - {board: A, relaynumber: 4, timebase: ms, loop: true}\n"
                   "program:\n  - board: A\n    instructions:\n",
                   f);
        for (int i = 0; i < 200000; ++i)
            std::fprintf(f, "      - {inst: k1, state: %d}\n", i % 2);
        std::fclose(f);
        return path.string();
    }

    static long rssKiB()
    {
        std::FILE* f = std::fopen("/proc/self/status", "r");
        if (!f)
            return -1;
        char line[256];
        long kib = -1;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld", &kib) == 1)
                break;
        std::fclose(f);
        return kib;
    }

    // Presses Load and runs the loop until the program's row appears. The
    // loop's longest stand-still (the handler itself included) is how long
    // the window was frozen.
    bool load()
    {
        const std::string file = writeLargeProgram();
        if (file.empty())
            return false;
        std::error_code ec;
        std::printf("program-bytes %ju\n", static_cast<std::uintmax_t>(std::filesystem::file_size(file, ec)));
        frame = new MainFrame("Quillon");
        frame->SetClientSize(800, 600);
        frame->Show(true);
        CallAfter([this, file] {
            pumpFor(300);
            ControlPanel* panel = GuiTestAccess::panel(frame);
            wxCommandEvent enter(wxEVT_BUTTON, progammermodebuttonId);
            frame->GetEventHandler()->ProcessEvent(enter);
            pumpFor(200);
            std::printf("rss-before-kib %ld\n", rssKiB());
            GuiTestAccess::filePath(panel)->SetValue(file);
            using Clock = std::chrono::steady_clock;
            const auto t0 = Clock::now();
            wxCommandEvent press(wxEVT_BUTTON, loadButtonID);
            panel->GetEventHandler()->ProcessEvent(press);
            auto last = Clock::now();
            double longest = std::chrono::duration<double, std::milli>(last - t0).count();
            double longestEnd = longest;
            while (GuiTestAccess::programs(panel)->GetItemCount() == 0 &&
                   Clock::now() - t0 < std::chrono::seconds(60)) {
                wxTheApp->Yield(true);
                wxTheApp->ProcessPendingEvents();
                const auto now = Clock::now();
                const double gap = std::chrono::duration<double, std::milli>(now - last).count();
                if (gap > longest) {
                    longest = gap;
                    longestEnd = std::chrono::duration<double, std::milli>(now - t0).count();
                }
                last = now;
            }
            const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            std::printf("load-total-ms %.0f longest-freeze-ms %.0f (ending at %.0f ms) rows %d\n", total,
                        longest, longestEnd, GuiTestAccess::programs(panel)->GetItemCount());
            pumpFor(500);
            std::printf("rss-after-load-kib %ld\n", rssKiB());
            std::remove(file.c_str());
            frame->Close(true);
        });
        return true;
    }

    static double percentile(std::vector<double> v, double p)
    {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    }

    // Time from the click to the first byte the board receives. The board's
    // own 50 ms pause comes after that byte, so it is not part of the figure.
    void clicks()
    {
        pumpFor(500);
        SimBoard& sim = *sims[0];
        wxButton* button = GuiTestAccess::relayButton(GuiTestAccess::panel(frame), 1);
        wxUIActionSimulator ui;
        const wxSize size = button->GetSize();
        ui.MouseMove(button->GetScreenPosition() + wxPoint(size.x / 2, size.y / 2));
        pumpFor(100);

        // The moment the toolkit has the whole click (the button's release),
        // which is where the program's own share starts.
        quillon::sim::Clock::time_point released;
        button->Bind(wxEVT_LEFT_UP, [&released](wxMouseEvent& event) {
            released = quillon::sim::Clock::now();
            event.Skip();
        });
        const int rounds = 40;
        std::vector<double> real, fromrelease, direct;
        for (int i = 0; i < rounds; ++i) {
            // A real click: X server, toolkit, handler, board driver, wire.
            sim.clearReceived();
            const auto t = quillon::sim::Clock::now();
            ui.MouseClick();
            while (sim.received().empty() && quillon::sim::Clock::now() - t < std::chrono::seconds(2)) {
                wxTheApp->Yield(true);
            }
            if (!sim.received().empty()) {
                real.push_back(std::chrono::duration<double, std::milli>(sim.received()[0].at - t).count());
                fromrelease.push_back(
                    std::chrono::duration<double, std::milli>(sim.received()[0].at - released).count());
            }
            pumpFor(80);

            // The click event handed to the handler: the window's own share.
            sim.clearReceived();
            const auto t2 = quillon::sim::Clock::now();
            wxCommandEvent event(wxEVT_BUTTON, button->GetId());
            event.SetEventObject(button);
            button->GetEventHandler()->ProcessEvent(event);
            sim.waitForBytes(1, std::chrono::seconds(2));
            if (!sim.received().empty())
                direct.push_back(std::chrono::duration<double, std::milli>(sim.received()[0].at - t2).count());
            pumpFor(20);
        }
        std::printf("click-real-ms median %.3f p95 %.3f n %zu\n", percentile(real, 0.5),
                    percentile(real, 0.95), real.size());
        std::printf("click-from-release-ms median %.3f p95 %.3f n %zu\n", percentile(fromrelease, 0.5),
                    percentile(fromrelease, 0.95), fromrelease.size());
        std::printf("click-direct-ms median %.3f p95 %.3f n %zu\n", percentile(direct, 0.5),
                    percentile(direct, 0.95), direct.size());
        frame->Close(true);
    }

    bool painted = false;
    bool boxes = false;
    std::vector<std::string> paths;
    MainFrame* frame = nullptr;
    std::string hidstate;
    std::vector<std::unique_ptr<SimBoard>> sims;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        mode = argv[1];
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-gui-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a private directory\n");
        return 1;
    }
    privateDir = pattern;
    for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        ::setenv(name, (privateDir / name).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", privateDir.c_str(), 1);
    ::setenv("QUILLON_SHARED_DIR", "", 1);  // nor the machine's shared record
    wxApp::SetInstance(new BenchApp);
    const int rc = wxEntry(argc, argv);
    std::error_code ec;
    std::filesystem::remove_all(privateDir, ec);
    return rc;
}
