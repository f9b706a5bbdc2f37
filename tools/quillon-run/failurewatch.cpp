/*
 * Looks through the session's progress for failed instructions, reports them on stderr and stops
 * programs that cannot go on. Each check() compares the current counters with `failed`, the list
 * of boards already reported, which failedBoards() later turns into text. That list holds pointers
 * into the run options' boards, so the options must outlive the watch and their board list must
 * not change meanwhile.
 */
#include "failurewatch.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "connect.h"
#include "runprogress.h"

namespace quillonrun {

namespace {

std::string where(const BoardSpec& spec) { return spec.id + " on " + spec.device; }
std::string name(const BoardSpec& spec) { return "board " + where(spec); }

// A serial port whose path went away (an unplugged adapter, a simulator
// that ended). A module's name is no path; its failures are counted.
bool deviceGone(const BoardSpec& spec) {
    if (quillon::deviceKind(spec.device) != quillon::DeviceKind::SerialPort) return false;
    // The error code separates "not there" from "could not look": a path that cannot be examined
    // does not count as gone.
    std::error_code error;
    return !std::filesystem::exists(spec.device, error) && !error;
}

}  // namespace

void FailureWatch::check(quillon::ProgramSession& session) {
    for (const auto& p : session.progress().programs()) {
        if (p.failed == 0) continue;
        const BoardSpec* spec = specOf(p.id);
        if (spec == nullptr) continue;
        // Compares addresses, which works because specOf returns the same element for the same
        // identifier each time.
        const bool first = std::find(failed.begin(), failed.end(), spec) == failed.end();
        if (first) failed.push_back(spec);
        // Still writing: neither ended nor stopped alone (the run's own
        // stop at its end leaves the failures to be told).
        const bool running =
            p.state != quillon::ProgramState::Ended && !p.stoppedAlone && p.consecutiveFailures > 0;
        // `running` comes first, so the file system is asked only about programs whose latest
        // instructions failed.
        const bool gone = running && deviceGone(*spec);
        // With a limit of 3, two failures followed by a success do not stop the program; three in
        // a row do.
        const bool tooMany = running && p.consecutiveFailures >= options.maxFailures;
        if (gone || tooMany) {
            // A board that is stopped on its first report gets this one message only, not the "an
            // instruction failed" line as well.
            session.stopProgram(p.id);
            std::cerr << "quillon-run: " << name(*spec) << ": "
                      << (gone ? std::string("the device has gone")
                               : std::to_string(p.consecutiveFailures) + " instructions failed in a row")
                      << "; its program stops\n";
        } else if (first) {
            std::cerr << "quillon-run: " << name(*spec) << ": an instruction failed\n";
        }
    }
}

std::string FailureWatch::failedBoards() const {
    std::string text;
    for (const BoardSpec* spec : failed) text += (text.empty() ? "" : ", ") + where(*spec);
    return text;
}

// Programs whose identifier matches no board are left out without a word.
std::string FailureWatch::boards(const std::vector<quillon::ProgramProgress>& programs) const {
    std::string text;
    for (const auto& p : programs)
        if (const BoardSpec* spec = specOf(p.id)) text += (text.empty() ? "" : ", ") + where(*spec);
    return text;
}

const BoardSpec* FailureWatch::specOf(const std::string& id) const {
    for (const auto& spec : options.boards)
        if (spec.id == id) return &spec;
    return nullptr;
}

}  // namespace quillonrun
