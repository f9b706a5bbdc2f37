/*
 * Opens the run's relay boards one at a time and owns them until the object holding them goes.
 * Each connect passes along the claim keys of the boards already held, so a device in use can be
 * refused, and hands back a plain pointer that is valid as long as that object lives. The record
 * of started boards is opened on the first connect of a type that needs a power cycle once
 * started. keep() writes those boards' states to the record, and the destructor does so if keep()
 * was not called, before it closes the boards.
 */
#include "runboards.h"

#include <iostream>
#include <set>

#include "boardtypes.h"
#include "connect.h"
#include "portidentity.h"

namespace quillonrun {

std::string Boards::keep() {
    // Set before the flush, so a failed write is reported by whoever called keep() and the
    // destructor does not try it again.
    kept = true;
    if (!record) return {};
    // The next run reads what this one left on a started board.
    for (auto& b : boards)
        if (b && quillon::startedNeedsPowerCycle(b->getType()) && b->started()) record->wrote(b->getPort(), b->getState());
    return record->flush();
}

Boards::~Boards() {
    // A run that ends before its end (a failed connect) still leaves its
    // boards' states: the record says what it knows.
    const std::string why = kept ? std::string() : keep();
    if (!why.empty()) std::cerr << "quillon-run: the record of started boards was not kept: " << why << '\n';
    for (auto& b : boards)
        if (b) b->closeCom();
}

const onlinedev& Boards::modules() {
    if (!moduleScan) moduleScan = quillon::scanModules();
    return *moduleScan;
}

quillon::StartedBoards& Boards::startedRecord() {
    if (!record) {
        record.emplace(quillon::recordPlace(quillon::sharedStateDir(), quillon::userStateDir()));
        if (!record->notice().empty()) std::cerr << "quillon-run: " << record->notice() << '\n';
        // A record that cannot be read does not end the run: the message is printed once, since
        // later calls find the record already made.
        if (const std::string problem = record->check(); !problem.empty())
            std::cerr << "quillon-run: the record of started boards cannot be read: " << problem
                      << "; no ALDER-BOARD is queried (quillon-doctor says what to do)\n";
    }
    return *record;
}

Serialrelay* Boards::connect(BoardSpec& spec, int number, std::string& why) {
    std::set<std::string> inUse;
    for (const auto& [key, id] : claimed) inUse.insert(key);
    quillon::ConnectOptions options;
    options.number = number;
    options.claimed = &inUse;
    if (quillon::startedNeedsPowerCycle(spec.type)) {
        options.started = &startedRecord();
        options.reinitialise = reinit;
    }
    // Given in place of the module list for a serial board, so that modules() is not called and no
    // module scan runs for it.
    const onlinedev none;
    quillon::ConnectContext context;
    context.type = spec.type;
    context.relays = spec.relays;
    context.reinitialise = "run with --reinitialise";
    context.countHint = spec.bench != nullptr ? "'relays' in the bench file" : spec.id + "=TYPE:DEVICE:RELAYS";

    quillon::Connection c;
    std::string named = "board " + spec.id;
    if (spec.bench != nullptr) {
        quillon::BenchConnection found = quillon::connectBenchBoard(*spec.bench, options);
        if (!found.notFound.empty()) {
            why = named + ": bench board " + spec.bench->name + ": " + found.notFound;
            return nullptr;
        }
        spec.device = found.device;
        named += " (bench board " + spec.bench->name + ")";
        c = std::move(found.connection);
        context.modules = &none;
    } else {
        context.modules = quillon::isHid(spec.type) ? &modules() : &none;
        // A serial port named by its adapter or socket (Windows' instance ID
        // or location path, as --list shows them): the COM port it has now.
        if (!quillon::isHid(spec.type) && quillon::deviceKind(spec.device) != quillon::DeviceKind::SerialPort &&
            quillon::isPortIdentityName(spec.device)) {
            quillon::PortLookup port = quillon::findPortByIdentity(quillon::serialPortIdentities(), spec.device);
            if (port.port.empty()) {
                why = named + ": " + port.error;
                return nullptr;
            }
            spec.device = port.port;
        }
        c = quillon::connectBoard(spec.type, spec.device, spec.relays, *context.modules, options);
    }
    if (!c) {
        context.device = spec.device;
        // With A holding a device and B asking for the same one, the key is found and the message
        // can name A.
        if (const auto holder = claimed.find(c.key); holder != claimed.end()) context.holder = holder->second;
        else context.holder = "?";
        why = named + ": " + quillon::describeConnectError(c, context);
        return nullptr;
    }
    // Claimed only after success, so a failed connect leaves no key behind.
    claimed.emplace(c.key, spec.id);
    // The board itself stays put when the vector grows, so pointers returned earlier remain good.
    boards.push_back(std::move(c.board));
    return boards.back().get();
}

}  // namespace quillonrun
