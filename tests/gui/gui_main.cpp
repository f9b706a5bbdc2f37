// GoogleTest main for the window tests: lists tests without a display (the
// build and ctest ask for the list), skips with 77 when there is no display,
// otherwise runs every test inside one wx application.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "guifixture.h"
#include "guisupport.h"
#include "process.h"

namespace {
class TestApp : public wxApp, public quillon::gui::AppServices {
public:
    bool OnInit() override { return true; }
};
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr, "no X display: window tests skipped\n");
        return 77;
    }

    // Every test process gets its own simulated HID modules; the library
    // reads the variable on first use, so it is set before anything runs.
    const testsupport::TempDir temp;
    const std::filesystem::path dir{temp.path()};
    guitest::hidStatePath() = (dir / "hid-modules").string();
    setenv("USB_RELAY_SIM", guitest::hidStatePath().c_str(), 1);
    // The record of started boards, never the user's own.
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    setenv("QUILLON_SHARED_DIR", "", 1);

    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot open the X display: window tests skipped\n");
        return 77;
    }
    // A failed log call must not open a modal box in the middle of a test.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();
    int result = 0;
    {
        // The tests pump events themselves; that needs an active loop.
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        result = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
