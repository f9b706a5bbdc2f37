// What the Programmer page keeps of its programs and runs, apart from its
// controls: every program session loaded on the panel, the run it watches,
// the load it waits for. Workers and loading threads reach the page only
// through a PageLink, cut before the page stops wanting their news, so none
// of them ever reaches a destroyed window.
#pragma once

#include <wx/activityindicator.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "guisupport.h"
#include "interpreter.h"
#include "programsession.h"
#include "runprogress.h"

// One run as its workers report it: its progress, fed by the session, and
// the way to the panel for a redraw.
struct RunWatch {
    std::shared_ptr<quillon::RunProgress> progress;
    // The way to the panel; cut once the page no longer wants news.
    std::shared_ptr<quillon::gui::PageLink> link = std::make_shared<quillon::gui::PageLink>();
    // A redraw is queued or its cool-down runs: news only marks `dirty`.
    std::mutex lock;
    bool posted = false;
    bool dirty = false;
};

// One program load, run on a thread of its own: parsing a large file takes
// seconds. Shared by that thread and the page, guarded by `lock`.
struct LoadJob {
    std::mutex lock;
    // The way back to the page; cut once the page no longer wants the result.
    std::shared_ptr<quillon::gui::PageLink> link = std::make_shared<quillon::gui::PageLink>();
    std::unique_ptr<Interpreter> result;
    bool done = false;
};

class Cooldown : public wxTimer {
public:
    std::function<void()> done;
    void Notify() override;
};

// The page's own state, kept across page rebuilds for as long as the panel.
class ProgrammerRun {
public:
    ProgrammerRun() = default;
    ProgrammerRun(const ProgrammerRun&) = delete;
    ProgrammerRun& operator=(const ProgrammerRun&) = delete;
    // Drops the load, awaits the loading threads, and destroys every
    // session, which stops its run and joins its workers.
    ~ProgrammerRun();

    // Stops listening to the watched run; its workers go on, their news goes
    // nowhere.
    void Unwatch();
    // The page no longer waits for the current load: its result, when it
    // comes, is dropped.
    void ForgetLoad();
    // Joins the loading threads that have finished, or all of them.
    void ReapLoaders(bool all);
    // Destroys every session other than `current` none of whose workers
    // runs any more.
    void Reclaim(const quillon::ProgramSession* current);
    // Waits, within the stop grace, until no worker of any loaded session
    // runs.
    bool Settle();

    // Every session loaded on this panel: the current one and dropped ones
    // whose workers may still be finishing.
    std::vector<std::unique_ptr<quillon::ProgramSession>> loaded;
    std::shared_ptr<RunWatch> watch;
    // The load the page waits for, and every loading thread not yet joined.
    struct Loader {
        std::thread thread;
        std::shared_ptr<LoadJob> job;
    };
    std::shared_ptr<LoadJob> load;
    std::vector<Loader> loaders;
    // The page's busy indicator; null when no page shows it.
    wxActivityIndicator* spinner = nullptr;
    // The run-state text and the page it is on; null when no page shows it.
    wxStaticText* statetext = nullptr;
    wxPanel* statepage = nullptr;
    Cooldown cooldown;
};
