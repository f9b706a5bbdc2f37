// The boards of one quillon-run: connected in the order given, each device
// claimed once, closed when the run goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boardspec.h"
#include "discovery.h"
#include "serialrelay.h"
#include "startedboards.h"

namespace quillonrun {

class Boards {
public:
    explicit Boards(bool reinitialise = false) : reinit(reinitialise) {}
    // Notes what the run left on a started ALDER-BOARD, then closes every board.
    ~Boards();
    // Keeps what the run left on its started ALDER-BOARDs in the record now:
    // "" when it is on disk (or there is nothing to keep), else why not.
    std::string keep();
    Boards(const Boards&) = delete;
    Boards& operator=(const Boards&) = delete;

    // Connects the board of `spec` as its board number `number`. A bench
    // board is found where its bench says it sits, and `spec.device` is set
    // to the device it was found at. nullptr with `why` set, worded whole
    // ("board A: no device /dev/x"), when it cannot be used.
    Serialrelay* connect(BoardSpec& spec, int number, std::string& why);

private:
    // The HID modules, found once for the boards given by --board. The
    // window numbers modules after the serial ports it lists, this tool
    // after none: module names are those of a modules-only discovery.
    const onlinedev& modules();
    // Made only when an ALDER-BOARD is connected: other runs leave no trace.
    quillon::StartedBoards& startedRecord();

    bool reinit = false;
    bool kept = false;  // keep() said what it could
    std::optional<quillon::StartedBoards> record;
    std::vector<std::unique_ptr<Serialrelay>> boards;
    std::map<std::string, std::string> claimed;  // claim key -> board id
    std::optional<onlinedev> moduleScan;
};

}  // namespace quillonrun
