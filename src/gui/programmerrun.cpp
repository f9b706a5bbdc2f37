#include "programmerrun.h"

#include <wx/utils.h>

#include <chrono>

void Cooldown::Notify()
{
    if (done)
        done();
}

ProgrammerRun::~ProgrammerRun()
{
    ForgetLoad();
    // A load cannot be interrupted; it ends by itself (seconds for the
    // largest files) and its program is then dropped.
    ReapLoaders(true);
    Unwatch();
    // Each session's destructor stops its run and joins the workers, which
    // end within one board write. Nothing of theirs outlives it.
    loaded.clear();
}

void ProgrammerRun::Unwatch()
{
    if (watch)
        watch->link->Cut();
    watch.reset();
    cooldown.Stop();
    cooldown.done = nullptr;
}

void ProgrammerRun::ForgetLoad()
{
    if (load)
        load->link->Cut();
    load.reset();
}

void ProgrammerRun::ReapLoaders(bool all)
{
    std::erase_if(loaders, [all](Loader& l) {
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(l.job->lock);
            done = l.job->done;
        }
        if (!done && !all)
            return false;
        l.thread.join();
        return true;
    });
}

void ProgrammerRun::Reclaim(const quillon::ProgramSession* current)
{
    std::erase_if(loaded, [current](const std::unique_ptr<quillon::ProgramSession>& p) {
        return p.get() != current && !p->running();
    });
}

bool ProgrammerRun::Settle()
{
    const auto deadline = std::chrono::steady_clock::now() + quillon::ProgramSession::kStopGrace;
    for (const std::unique_ptr<quillon::ProgramSession>& p : loaded) {
        if (!p->running())
            continue;
        wxBusyCursor busy;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !p->wait(left))
            return false;
    }
    return true;
}
