// Connecting a board. The checks run in the order an operator's mistakes are
// most usefully reported: a device already in use first, then the choices,
// then the device itself, and only then the board on it.
#include "connect.h"

#include <filesystem>
#include <system_error>

#include "boardtypes.h"
#include "inprocessport.h"
#include "platform.h"
#include "serialib.h"

namespace quillon {

DeviceKind deviceKind(const std::string& name)
{
    if (isInProcessName(name)) return DeviceKind::SerialPort;
    return platform::isSerialPortName(name) ? DeviceKind::SerialPort : DeviceKind::HidModule;
}

std::string moduleKey(const usb_relay_device_info& record)
{
    if (record.device_path != nullptr) return record.device_path;
    return record.serial_number != nullptr ? record.serial_number : "";
}

namespace {

bool isClaimed(const ConnectOptions& options, const std::string& key)
{
    return options.claimed != nullptr && options.claimed->count(key) != 0;
}

// Two paths to one port (a link and its target) are one device.
std::string serialKey(const std::string& path)
{
    if (isInProcessName(path)) return path;
    std::error_code error;
    const auto real = std::filesystem::canonical(path, error);
    return error ? path : real.string();
}

// A line inside this process is a terminal while it is plugged in; its
// name is never looked up on disk.
platform::DeviceNode examineSerialDevice(const std::string& device)
{
    if (!isInProcessName(device)) return platform::examineDevice(device);
    return findInProcessLine(device) ? platform::DeviceNode::Terminal : platform::DeviceNode::Missing;
}

}  // namespace

Connection connectBoard(relayboard type, const std::string& device, int relays, const onlinedev& discovery,
                        const ConnectOptions& options)
{
    Connection c;
    auto fail = [&c](ConnectError error) {
        c.board.reset();
        c.error = error;
        return std::move(c);
    };
    const DeviceKind kind = deviceKind(device);
    if (kind == DeviceKind::SerialPort) {
        c.key = serialKey(device);
        if (isClaimed(options, c.key)) return fail(ConnectError::AlreadyClaimed);
    }

    const BoardProfile* profile = findProfile(type);
    if (profile == nullptr) return fail(ConnectError::NoBoardType);
    if (profile->countSource == RelayCountSource::Operator && !allowsRelayCount(*profile, relays))
        return fail(ConnectError::RelayCountNeeded);
    const bool wantsModule = profile->transport == Transport::Hid;
    if (wantsModule != (kind == DeviceKind::HidModule)) return fail(ConnectError::WrongDeviceKind);

    if (wantsModule) {
        pusb_relay_device_info_t record = nullptr;
        for (const FoundDevice& found : discovery) {
            const pusb_relay_device_info_t r = found.module;
            if (r == nullptr) continue;
            if (found.name == device || (r->serial_number != nullptr && device == r->serial_number)) {
                record = r;
                c.moduleName = found.name;
                break;
            }
        }
        if (record == nullptr) return fail(ConnectError::NoSuchModule);
        c.key = moduleKey(*record);
        if (isClaimed(options, c.key)) return fail(ConnectError::AlreadyClaimed);
        c.board = std::make_unique<Serialrelay>(options.number, type, record);
        c.board->keepRelaysAtInit(options.keepRelays);
    } else {
        // A serial port opens like any file: a mistyped path (a program
        // file, a log) must never be taken for one and written to.
        switch (examineSerialDevice(device)) {
        case platform::DeviceNode::Missing: return fail(ConnectError::NoSuchDevice);
        case platform::DeviceNode::Other: return fail(ConnectError::NotSerialDevice);
        case platform::DeviceNode::Terminal:
        case platform::DeviceNode::Unknown: break;
        }
        c.board = std::make_unique<Serialrelay>(options.number, type, device, relays);
    }

    // Only a board that reads stray bytes as its relay state is recorded.
    StartedBoards* record = startedNeedsPowerCycle(type) && kind == DeviceKind::SerialPort ? options.started : nullptr;
    StartedBoards::Entry known;
    std::string node;
    if (record != nullptr) {
        node = StartedBoards::nodeOf(device);
        known = record->lookup(device);
        // Not even a reinitialise: the record that would say whether the
        // board is started cannot be read, nor written for its start.
        if (known.status == StartedBoards::Status::Unreadable) {
            c.recordProblem = record->problem();
            return fail(ConnectError::RecordUnreadable);
        }
        if (options.reinitialise) known = {};
        if (known.status == StartedBoards::Status::Silent) return fail(ConnectError::NeedsPowerCycle);
    }

    if (c.board->openCom() != 1) {
        c.board->closeCom();
        return fail(ConnectError::DeviceBusy);
    }
    const auto notKept = [&](std::string why) {
        c.board->closeCom();
        c.recordProblem = std::move(why);
        return fail(ConnectError::RecordNotKept);
    };
    if (known.status == StartedBoards::Status::Started) {
        c.board->resumeStarted(known.relays, known.state);
        c.resumed = true;
    } else {
        // Write-ahead: the board is in the record, on disk, before the
        // first byte that may start it.
        if (record != nullptr) {
            std::string why;
            switch (record->starting(device, node, why)) {
            case StartedBoards::Start::Recorded: break;
            case StartedBoards::Start::NodeChanged: c.board->closeCom(); return fail(ConnectError::NodeChanged);
            case StartedBoards::Start::NotKept: return notKept(why);
            }
        }
        if (c.board->initBoard() != 1) {
            const bool started = c.board->started();
            c.board->closeCom();
            // Silent, or started and then failed: either way a query now could
            // meet a board that reads it as its state. The record says "not
            // answering" already if this cannot be kept.
            if (record != nullptr) {
                if (started)
                    (void)record->started(device, c.board->getRelayNumber(), {});
                else
                    (void)record->silent(device);
            }
            return fail(ConnectError::NoAnswer);
        }
        if (record != nullptr) {
            // Kept as "not answering" until this is on disk: not queried
            // again, but not driven either while its state cannot be kept.
            const std::string why = c.board->started() ? record->started(device, c.board->getRelayNumber(), {})
                                                       : record->silent(device);
            if (!why.empty()) return notKept(why);
        }
    }
    c.boardRelays = c.board->getRelayNumber();
    if (options.countCheck == CountCheck::Strict) {
        ConnectError error = ConnectError::None;
        if (c.boardRelays < 1)
            error = ConnectError::RelayCountMissing;
        else if (relays != 0 && c.boardRelays != relays)
            // A count that contradicts the board's own is a wrong board or a
            // wrong choice; running anyway would drive relays nobody meant.
            error = ConnectError::RelayCountContradicted;
        if (error != ConnectError::None) {
            c.board->closeCom();
            return fail(error);
        }
    }
    return c;
}

BenchConnection connectBenchBoard(const BenchBoard& board, const ConnectOptions& options)
{
    return connectBenchBoard(board, isHid(board.type) ? scanModules() : onlinedev{}, options);
}

BenchConnection connectBenchBoard(const BenchBoard& board, const onlinedev& modules, const ConnectOptions& options)
{
    BenchConnection c;
    const BenchDevice where = resolveBenchBoard(board, modules);
    if (!where.error.empty()) {
        c.notFound = where.error;
        return c;
    }
    c.device = where.device;
    c.connection = connectBoard(board.type, where.device, board.relays, modules, options);
    return c;
}

std::string describeConnectError(const Connection& c, const ConnectContext& context)
{
    const std::string& device = context.device;
    const std::string type(screenName(context.type));
    // Only the ALDER-BOARD leaves its query mode for good once started: it
    // answers again after a power cycle only, and is not queried again until
    // then (the query would switch its relays).
    const std::string powerCycle = "it needs a power cycle: power it off and on, then " + context.reinitialise;
    switch (c.error) {
    case ConnectError::None: return {};
    case ConnectError::NoBoardType: return "no such board type";
    case ConnectError::RelayCountNeeded: return "no valid relay count given for a " + type;
    case ConnectError::WrongDeviceKind:
        if (deviceKind(device) == DeviceKind::HidModule) return "no device " + device;
        [[fallthrough]];
    case ConnectError::NoSuchModule: {
        std::string text = "no HID relay module with serial number or name '" + device + "'";
        if (context.modules == nullptr) return text;
        std::string present;
        for (const FoundDevice& found : *context.modules)
            if (found.module != nullptr) present += (present.empty() ? "" : ", ") + found.name;
        return text + " (" + (present.empty() ? std::string("no module found") : "found: " + present) + ")";
    }
    case ConnectError::AlreadyClaimed: {
        const std::string shown = c.moduleName.empty() ? device : "module " + c.moduleName;
        return shown + (context.holder.empty() ? " is already in use by another board"
                                               : " is already board " + context.holder);
    }
    case ConnectError::NoSuchDevice: return "no device " + device;
    case ConnectError::NotSerialDevice: return device + " is not a serial device";
    case ConnectError::DeviceBusy: {
        // The port layer knows why it refused; only when it opens now (it
        // was busy a moment ago) is the cause a guess.
        const std::string problem = deviceKind(device) == DeviceKind::SerialPort ? serialPortProblem(device) : "";
        return "cannot open " + device + " (" +
               (problem.empty() ? std::string("in use by another program, or no permission") : problem) + ")";
    }
    case ConnectError::NoAnswer:
        if (startedNeedsPowerCycle(context.type))
            return "no " + type + " answers on " + device + " (a started " + type +
                   " answers again only after a power cycle); " + powerCycle;
        return "no " + type + " answers on " + device;
    case ConnectError::NeedsPowerCycle:
        return "the " + type + " on " + device +
               " did not answer before and may have been started: it is not queried again (that would switch "
               "its relays); " + powerCycle;
    case ConnectError::RecordUnreadable:
        return "the record of started boards cannot be read (" + c.recordProblem + "): the " + type + " on " +
               device + " may have been started and is not queried (that would switch its relays); power-cycle this "
               "machine's " + type + "s, move the file aside (quillon-doctor names it), then " + context.reinitialise;
    case ConnectError::RecordNotKept:
        return "state not kept: " + c.recordProblem + "; the " + type + " on " + device +
               " is not started (nothing was sent): make the record's directory writable (or free its disk), then "
               "try again";
    case ConnectError::NodeChanged:
        return device + " changed while it was opened (unplugged or plugged in again): nothing was sent; try again";
    case ConnectError::RelayCountMissing:
        return "the board on " + device + " did not report its relay count" +
               (context.countHint.empty() ? std::string() : ": give it as " + context.countHint);
    case ConnectError::RelayCountContradicted:
        return "the board on " + device + " has " + std::to_string(c.boardRelays) + " relays, not " +
               std::to_string(context.relays);
    }
    return "cannot connect " + device;
}

std::string describeConnectError(const BenchConnection& c, const BenchBoard& board, ConnectContext context)
{
    if (!c.notFound.empty()) return c.notFound;
    context.type = board.type;
    context.device = c.device;
    context.relays = board.relays;
    return describeConnectError(c.connection, context);
}

}  // namespace quillon
