#include "bus.h"

namespace quillon::service {

void EventBus::boards(const std::vector<BoardEvent>& events)
{
    if (events.empty()) return;
    // What an observer does with a change is its own: a fault there must
    // not stop the board's worker, nor keep the change from the others.
    for (const auto& named : boardObservers)
        log.survive("board " + events.front().view.name + ": " + named.role, [&] { named.observer(events); });
}

void EventBus::program(const ProgramView& view)
{
    // A fault there must not leave a program half started or its boards held.
    for (const auto& named : programObservers)
        log.survive("programs: " + named.role, [&] { named.observer(view); });
}

}  // namespace quillon::service
