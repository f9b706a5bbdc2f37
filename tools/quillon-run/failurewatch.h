// quillon-run's boards that fail, watched from the main thread as the run
// goes.
#pragma once

#include <string>
#include <vector>

#include "boardspec.h"
#include "programsession.h"
#include "runoptions.h"

namespace quillonrun {

// The boards that fail, watched from the main thread as the run goes: each
// is reported once, on its first failure; its program stops after
// --max-failures failed instructions in a row, or at its first failure when
// its device has gone (an unplugged adapter does not come back under the
// same run). The other boards' programs run on.
class FailureWatch {
public:
    explicit FailureWatch(const Options& runOptions) : options(runOptions) {}

    // Reports the boards that failed since the last look, and stops the
    // programs that keep failing or whose device has gone.
    void check(quillon::ProgramSession& session);
    // "A on /dev/x, B on ABCDE", in the order they first failed.
    std::string failedBoards() const;
    // The same for the boards these programs run on, in their order.
    std::string boards(const std::vector<quillon::ProgramProgress>& programs) const;

private:
    const BoardSpec* specOf(const std::string& id) const;

    const Options& options;
    std::vector<const BoardSpec*> failed;
};

}  // namespace quillonrun
