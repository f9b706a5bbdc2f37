/*
 * Drives the real main window against simulated boards and measures what it shows. SetUp puts
 * lambdas over the fixture's own members in place of the message box and the device scanner, then
 * builds the frame; TearDown closes the frame first and frees the boards last. Tests act through
 * press, which runs a handler before it returns, or through click, which moves the real pointer;
 * pump lets the window's events run in between. The colour helpers work from screen pixels or from
 * widget attributes.
 */
#include "guifixture.h"

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "guisupport.h"
#include "simulation.h"
#include "usb_relay_device.h"

namespace guitest {

// Returns a reference so that main can assign the path before the tests run; setModules and
// TearDown then read the same string.
std::string& hidStatePath()
{
    static std::string path;
    return path;
}

void pump(int ms)
{
    // A condition that never holds makes pumpUntil run to its deadline.
    pumpUntil([] { return false; }, ms);
}

bool pumpUntil(const std::function<bool()>& done, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // With true, a Yield inside another Yield returns quietly instead of asserting, so a
        // handler that runs during a pump does no harm by yielding.
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        // Checked after the events and before the deadline: at least one round runs even for 0 ms,
        // and a condition met in the last round still counts.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void click(wxWindow* w)
{
    // ASSERT_ returns from this helper, not from the test: the failure is recorded and the caller
    // goes on with its next line.
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(pumpUntil([w] { return w->IsShownOnScreen() && w->GetSize().x > 0; }));
    wxUIActionSimulator sim;
    const wxSize size = w->GetSize();
    sim.MouseMove(w->GetScreenPosition() + wxPoint(size.x / 2, size.y / 2));
    // Lets the window take in the pointer's arrival before the button goes down.
    pump(60);
    sim.MouseClick();
    pump(150);
}

namespace {

// A real click (or double click) near the start of a list row.
void clickListRow(wxListCtrl* list, long row, bool twice)
{
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(row, rect));
    wxUIActionSimulator sim;
    // GetItemRect answers in the list's client coordinates, while the simulator wants screen ones.
    sim.MouseMove(list->ClientToScreen(wxPoint(rect.x + 15, rect.y + rect.height / 2)));
    pump(60);
    if (twice)
        sim.MouseDblClick();
    else
        sim.MouseClick();
    pump(150);
}

}  // namespace

void clickRow(wxListCtrl* list, long row)
{
    clickListRow(list, row, false);
}

void doubleClickRow(wxListCtrl* list, long row)
{
    clickListRow(list, row, true);
}

// ProcessEvent runs the handler before it returns, so the next line sees the effect. The pointer
// plays no part, and a disabled button is handled too.
void press(wxWindow* w)
{
    ASSERT_NE(w, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, w->GetId());
    event.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(event);
}

void press(wxWindow* parent, int id)
{
    // The id alone selects the handler, so the caller needs no pointer to the button.
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(parent);
    parent->GetEventHandler()->ProcessEvent(event);
}

quillon::sim::BoardConfig config(quillon::sim::BoardKind kind, int relays)
{
    quillon::sim::BoardConfig c;
    c.kind = kind;
    c.relays = relays;
    return c;
}

void Window::SetUp()
{
    // Answers wxOK, so the code that asked goes on at once instead of waiting in a modal box.
    quillon::gui::SetMessageHandler([this](const wxString& text, const wxString& title, long style) {
        messages.push_back({text.utf8_string(), title.utf8_string(), style});
        return wxOK;
    });
    setModules({});
    // The lists are read at each scan, not now: a board added later appears with the next refresh.
    // The lambda holds `this`, so TearDown has to remove it.
    quillon::gui::SetDeviceScanner([this] {
        quillon::ScanSources sources;
        for (const auto& sim : sims)
            sources.candidates.push_back(sim->devicePath());
        for (const std::string& path : extraDevices)
            sources.candidates.push_back(path);
        sources.enumerate = usb_relay_device_enumerate;
        return quillon::scanBoard(sources);
    });
    frame = new MainFrame("Quillon");
    frame->SetClientSize(800, 600);
    frame->Centre(wxBOTH);
    frame->Show(true);
    panel = GuiTestAccess::panel(frame);
    ASSERT_TRUE(pumpUntil([this] { return frame->IsShownOnScreen(); }));
    pump(200);
}

void Window::TearDown()
{
    // Null when the test closed the window itself. wx destroys a closed frame later, from its
    // event loop, hence the pump.
    if (frame) {
        frame->Close(true);
        pump(100);
    }
    quillon::gui::SetMessageHandler({});
    // A test that started --simulate's boards and failed half-way.
    quillon::gui::StopSimulation();
    setenv("USB_RELAY_SIM", hidStatePath().c_str(), 1);
    quillon::gui::SetDeviceScanner({});
    // Last, when the window is closed and the scanner that walks this list is gone.
    sims.clear();
}

quillon::sim::SimBoard& Window::addSim(quillon::sim::BoardKind kind, int relays)
{
    // Each board sits behind its own pointer, so the returned reference survives the vector's
    // growth.
    sims.push_back(std::make_unique<quillon::sim::SimBoard>(config(kind, relays)));
    return *sims.back();
}

void Window::setModules(const std::vector<quillon::sim::HidModule>& modules)
{
    ASSERT_TRUE(quillon::sim::writeHidState(hidStatePath(), modules));
}

void Window::refresh()
{
    press(frame, refreshbuttonId);
}

quillon::sim::SimBoard& Window::startAlderTest(int relays)
{
    auto& sim = addSim(quillon::sim::BoardKind::Alder, relays);
    refresh();
    add("ALDER-BOARD", nameOf(sim), "");
    press(frame, testmodebuttonId);
    // Drops the bytes of connecting and of opening the page, before "Test" is pressed.
    sim.clearReceived();
    press(GuiTestAccess::testButton(panel));
    return sim;
}

namespace {
void choose(wxComboBox* box, const std::string& text, const char* initial)
{
    if (text.empty()) {
        // No choice: the box has no selection and shows its prompt word.
        box->SetSelection(wxNOT_FOUND);
        box->SetValue(initial);
        return;
    }
    const int n = box->FindString(wxString::FromUTF8(text), true);
    ASSERT_NE(n, wxNOT_FOUND) << "no entry " << text;
    box->SetSelection(n);
}
}  // namespace

void Window::add(const std::string& type, const std::string& device, const std::string& count, bool real)
{
    choose(GuiTestAccess::type(frame), type, "type");
    choose(GuiTestAccess::port(frame), device, "usbdev");
    choose(GuiTestAccess::count(frame), count, "relaynumber");
    if (real)
        click(GuiTestAccess::addButton(frame));
    else
        press(GuiTestAccess::addButton(frame));
}

std::string Window::nameOf(const quillon::sim::SimBoard& sim)
{
    return sim.devicePath();
}

std::string Window::moduleName(const std::string& serial)
{
    // The underscore belongs to the prefix: serial "AB1" must not match a module named "AB12_...".
    for (const std::string& name : GuiTestAccess::devices(frame).names())
        if (name.rfind(serial + "_", 0) == 0)
            return name;
    ADD_FAILURE() << "no module " << serial << " listed";
    return {};
}

std::vector<std::string> Window::rows(int column)
{
    std::vector<std::string> out;
    wxListCtrl* list = GuiTestAccess::list(frame);
    for (long r = 0; r < list->GetItemCount(); ++r)
        out.push_back(list->GetItemText(r, column).utf8_string());
    return out;
}

std::vector<std::string> Window::texts()
{
    std::vector<std::string> out;
    for (const Message& m : messages)
        out.push_back(m.text);
    return out;
}

namespace {
// Black gives 0 and white 1, so contrast runs from 1 (equal colours) to 1.05 / 0.05 = 21.
double luminance(const wxColour& c)
{
    auto channel = [](unsigned char v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.Red()) + 0.7152 * channel(c.Green()) + 0.0722 * channel(c.Blue());
}
double contrast(const wxColour& a, const wxColour& b)
{
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}
}  // namespace

ScreenText readOnScreen(wxWindow* w)
{
    ScreenText seen;
    if (!w)
        return seen;
    wxGetTopLevelParent(w)->Refresh();
    pump(300);
    const wxRect r = w->GetScreenRect();
    wxBitmap bitmap(r.GetSize());
    {
        // The block ends the memory DC's hold on the bitmap before the bitmap is converted.
        wxScreenDC screen;
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
    }
    const wxImage image = bitmap.ConvertToImage();
    std::map<unsigned long, int> counts;
    const unsigned char* rgb = image.GetData();
    // Three bytes per pixel, packed as 0xRRGGBB: 255, 128, 0 becomes 0xFF8000. The lambda below
    // unpacks it.
    for (int i = 0; i < image.GetWidth() * image.GetHeight(); ++i, rgb += 3)
        ++counts[(static_cast<unsigned long>(rgb[0]) << 16) | (rgb[1] << 8) | rgb[2]];
    auto colour = [](unsigned long v) { return wxColour((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); };
    int most = 0;
    for (const auto& [value, n] : counts)
        if (n > most) {
            most = n;
            seen.background = colour(value);
        }
    // The text's own colour is the one that stands out most among those
    // drawn on enough pixels: its edges are blended towards the background,
    // so they stand out less.
    for (const auto& [value, n] : counts)
        if (n >= 6 && contrast(colour(value), seen.background) > seen.ratio) {
            seen.ratio = contrast(colour(value), seen.background);
            seen.text = colour(value);
        }
    // Still 0 when no colour covers 6 pixels; 1 means no contrast. A null window returns earlier,
    // with ratio 0.
    if (seen.ratio == 0)
        seen.ratio = 1;
    return seen;
}

void expectReadableTexts(wxWindow* page)
{
    ASSERT_NE(page, nullptr);
    for (wxWindow* w : page->GetChildren()) {
        // Goes down before the type check, so texts inside nested panels are reached as well.
        expectReadableTexts(w);
        auto* text = dynamic_cast<wxStaticText*>(w);
        if (!text || text->GetLabel().Strip(wxString::both).empty())
            continue;
        const double a = luminance(text->GetForegroundColour());
        const double b = luminance(w->GetParent()->GetBackgroundColour());
        const double ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
        const double needed = text->GetFont().GetPointSize() >= 18 ? 3.0 : 4.5;
        EXPECT_GE(ratio, needed) << '"' << text->GetLabel() << '"';
    }
}

void Window::shot(const std::string& name)
{
    // Without the variable no picture is taken, and the call costs nothing.
    const char* dir = std::getenv("QUILLON_SCREENSHOTS");
    if (!dir || !*dir)
        return;
    frame->Refresh();
    pump(300);
    // Pictures in GTK's dark theme are kept beside the light ones.
    const char* theme = std::getenv("GTK_THEME");
    const std::string file = name + (theme && std::string(theme).find(":dark") != std::string::npos ? "-dark" : "");
    // The window alone, as the operator sees it.
    const wxRect r = frame->GetScreenRect();
    // For a window of 800 by 640 at 10, 20 the crop reads 800x640+10+20.
    const std::string cmd = "import -window root -crop " + std::to_string(r.width) + "x" +
                            std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y) +
                            " +repage '" + std::string(dir) + "/" + file + ".png'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "screenshot failed: " << cmd;
}

}  // namespace guitest
