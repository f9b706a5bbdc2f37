// Connecting a board: from a board type, a device name and a relay count to a
// connected, initialised board, or the one reason why not; a bench board the
// same way, found where its bench says it sits. Every front end connects
// through here. The tools word the reasons with describeConnectError; the
// window's Add keeps its own message boxes.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "bench.h"
#include "relayboard.h"
#include "discovery.h"
#include "serialrelay.h"
#include "startedboards.h"

namespace quillon {

// Which transport a device name addresses: a path (on Windows COM<n>), or
// the "sim:" name of a line inside this process, names a serial port, any
// other name an HID module of a discovery ("<serial>_<index>") or its serial
// number. Only the name is looked at; whether the path is a serial device is
// connectBoard's check.
enum class DeviceKind { SerialPort, HidModule };
DeviceKind deviceKind(const std::string& name);

// What identifies an HID module across discoveries: its device path, or its
// serial number when it has none.
std::string moduleKey(const usb_relay_device_info& record);

enum class ConnectError {
    None,
    NoBoardType,             // the type is NOBOARD or no type of the table
    RelayCountNeeded,        // the type cannot tell its count, and none valid was given
    WrongDeviceKind,         // a module name for a serial type, or a path for a module
    NoSuchModule,            // no module of that name or serial number in the discovery
    NoSuchDevice,            // the path does not exist
    NotSerialDevice,         // the path is no terminal (a file, a directory, another device)
    AlreadyClaimed,          // the device or module is already one of the caller's boards
    DeviceBusy,              // the port did not open (in use elsewhere, or no permission)
    NoAnswer,                // the board did not initialise
    RelayCountMissing,       // initialised, but no relay count became known
    RelayCountContradicted,  // the board's count is not the one given
    // An ALDER-BOARD that did not answer its query on this device node: it
    // may be started already, and another query would switch its relays. It
    // needs a power cycle, then a reinitialise.
    NeedsPowerCycle,
    // The record of started boards cannot be read (Connection::recordProblem):
    // the ALDER-BOARD may be started and is not queried.
    RecordUnreadable,
    // The record could not be written before the board's start: it is not
    // started, nothing was sent (Connection::recordProblem says why).
    RecordNotKept,
    // The device node changed while the port was opened (unplugged, plugged
    // in again): nothing was sent; the next try meets the new node.
    NodeChanged,
};

// How strictly a given relay count is held to.
enum class CountCheck {
    // A given count must match the board's, and the board must have one.
    Strict,
    // A given count is only what the driver keeps when a board does not
    // announce its own (the window's choice box).
    Fallback,
};

struct ConnectOptions {
    int number = 0;  // the board's number (Serialrelay's id)
    // Claim keys of the devices already connected (see Connection::key).
    const std::set<std::string>* claimed = nullptr;
    CountCheck countCheck = CountCheck::Strict;
    // The record of started ALDER-BOARDs: one found there is taken as
    // started and not queried; one started or silent now is recorded. Null:
    // every board is queried (as the first design did).
    StartedBoards* started = nullptr;
    // Query even a board the record holds (the operator power-cycled it).
    bool reinitialise = false;
    // An HID module is read, not switched off, at initialisation (power-on
    // policy `keep`); the serial types keep their designed sequences.
    bool keepRelays = false;
};

struct Connection {
    std::unique_ptr<Serialrelay> board;  // set only on success
    ConnectError error = ConnectError::None;
    // What makes two names the same device: a serial port's real path, a
    // module's moduleKey. Set once the device is known, also on failures.
    std::string key;
    // The module's discovery name ("" for serial ports).
    std::string moduleName;
    // The relay count the board reported; 0 before initialisation.
    int boardRelays = 0;
    // Taken as started from the record: nothing was sent, and the state the
    // driver holds is the recorded one, assumed rather than known.
    bool resumed = false;
    // RecordUnreadable, RecordNotKept: the record's file and the cause.
    std::string recordProblem;

    explicit operator bool() const { return board != nullptr; }
};

// `relays`: the count given, 0 for none. `discovery`: the latest device
// discovery, where module names are looked up (serial paths need not be in
// it). A board that fails after its port opened is closed again.
Connection connectBoard(relayboard type, const std::string& device, int relays, const onlinedev& discovery,
                        const ConnectOptions& options = {});

// A bench board connected where its bench says it sits: a serial board at
// its device path, an HID module found by a fresh scan of the modules (by USB
// port path or serial number, never by a name a replug may have moved).
struct BenchConnection {
    Connection connection;
    // The name it was connected by: the device path, or the module's
    // discovery name. "" when the bench board fits no device.
    std::string device;
    // Why the bench board fits no device (no module, or two), or "".
    std::string notFound;
    explicit operator bool() const { return static_cast<bool>(connection); }
};
BenchConnection connectBenchBoard(const BenchBoard& board, const ConnectOptions& options = {});
// The same against `modules`, a discovery the caller has just made (a
// window that lists what it found connects by that same list).
BenchConnection connectBenchBoard(const BenchBoard& board, const onlinedev& modules, const ConnectOptions& options);

// What a sentence about a failed connect needs beyond the Connection.
struct ConnectContext {
    relayboard type = NOBOARD;
    std::string device;  // as the reader gave it
    int relays = 0;      // the count given, 0 for none
    // NoSuchModule: the modules there were (null: not listed).
    const onlinedev* modules = nullptr;
    // AlreadyClaimed: the reader's name of the board that has the device
    // ("": another board).
    std::string holder;
    // How the reader asks for a board to be queried again, after a power
    // cycle: "run with --reinitialise", "reinitialise".
    std::string reinitialise = "reinitialise";
    // RelayCountMissing: where the reader gives the count ("": not said).
    std::string countHint;
};
// The default wording of a connect error, one line: "no device /dev/x",
// "the board on /dev/x has 16 relays, not 8", ... ("" for None).
std::string describeConnectError(const Connection& c, const ConnectContext& context);
// A bench board's: the resolver's reason, or its connect error's.
std::string describeConnectError(const BenchConnection& c, const BenchBoard& board, ConnectContext context);

}  // namespace quillon
