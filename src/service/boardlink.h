// How the service reaches one bench board. Everything quillond does to a
// device goes through this seam: connect (open and initialise), write a
// whole state, close, and whether the device node is there at all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servicebench.h"

class Serialrelay;

namespace quillon::service {

class StateKeeper;

class BoardLink {
public:
    virtual ~BoardLink() = default;
    // Opens and initialises the board; false with `why` when it cannot.
    virtual bool connect(std::string& why) = 0;
    // Writes every relay in one board write; false when the board did not
    // take it (unplugged, or not answering).
    virtual bool write(const std::vector<int>& relays) = 0;
    virtual void close() = 0;
    // True unless the device is known to be gone (its node vanished, or a
    // connected HID module no longer answers its status read).
    virtual bool present() = 0;
    // The device node whose coming and going a device watch can tell; ""
    // when there is none (an HID module): present() is then asked at the
    // device-watch period.
    virtual std::string watchPath() const { return ""; }
    // Which node is behind the device now, in words ("": none, or nothing
    // to tell one from the next): a new one is a board plugged in again,
    // worth a connect at once however long the retries have grown.
    virtual std::string node() const { return ""; }
    // The relay count, known after a connect.
    virtual int relayCount() const = 0;
    // The connected board's driver, for a relay program to run on; null
    // while not connected.
    virtual Serialrelay* driver() = 0;
    // True when the last connect took the board as started from the record
    // of started boards: nothing was sent, the driver's state is assumed.
    virtual bool resumed() const { return false; }
    // True when the last connect failed on a board that may be started and
    // is not queried again: it needs a power cycle, then reinitialise().
    virtual bool needsReinitialise() const { return false; }
    // The next connect queries the board even if the record holds it.
    virtual void reinitialise() {}
    // True when the driver's state is read back from the board (HID
    // modules): what it holds is known, not assumed.
    virtual bool readsBack() const { return false; }
};

struct LinkSetup {
    int number = 0;                 // the board's number (the driver's id)
    StateKeeper* keeper = nullptr;  // the record of started boards; may be null
    // Initialise an HID module without switching it (policies keep and last:
    // its state is read, and `last` writes what differs).
    bool keepRelays = false;
};

using LinkFactory = std::function<std::unique_ptr<BoardLink>(const BenchBoard& board, const LinkSetup& setup)>;

// The real link, through the core's board driver.
std::unique_ptr<BoardLink> makeBoardLink(const BenchBoard& board, const LinkSetup& setup);

// Where a bench board sits, in the service's words ("/dev/ttyUSB0", "at USB
// port 1-1.4").
std::string boardWhere(const BenchBoard& board);

// Why the board's device is not there now, "" when it is: a serial board's
// node is missing, or is a simulator's link whose simulator has ended; an
// HID module is not among the modules found. Nothing is opened or written (a
// serial adapter's modem lines reset some boards), so a board that is there
// may still not answer when the service connects it.
std::string boardAbsence(const BenchBoard& board);

}  // namespace quillon::service
