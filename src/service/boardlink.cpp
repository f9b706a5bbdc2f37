/*
 * Implements the service's link to one board on top of the core's board driver, and words where a
 * board sits or why it is absent. A link opens nothing until connect(), which replaces any earlier
 * connection and, on success, keeps the driver that write(), present() and driver() then use.
 * close() drops that driver, and a later connect() starts afresh. HID modules and serial boards
 * part ways throughout: the former are found by enumeration and asked for their status, the latter
 * are judged by their device node.
 */
#include "boardlink.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "boardtypes.h"
#include "connect.h"
#include "discovery.h"
#include "livenesslock.h"
#include "serialrelay.h"
#include "statekeeper.h"

namespace quillon::service {

namespace {

constexpr auto kStateSize = static_cast<std::size_t>(maxStateWidth);

class DriverLink : public BoardLink {
public:
    DriverLink(BenchBoard b, const LinkSetup& s)
        : bench(std::move(b)), number(s.number), keeper(s.keeper), keepRelays(s.keepRelays)
    {
    }
    // The qualified name makes plain that this class's own close() runs, as virtual dispatch in a
    // destructor goes no further down.
    ~DriverLink() override { DriverLink::close(); }

    bool connect(std::string& why) override
    {
        // The old connection goes first, so that the port is free to be opened again; a failed
        // attempt therefore leaves the link closed.
        close();
        ConnectOptions options;
        options.number = number;
        options.started = keeper != nullptr ? &keeper->started() : nullptr;
        // The request is used up by this attempt, even if it fails: another forced query needs
        // another reinitialise().
        options.reinitialise = std::exchange(reinit, false);
        options.keepRelays = keepRelays;
        silent = false;
        wasResumed = false;
        BenchConnection c = connectBenchBoard(bench, options);
        if (!c) {
            why = describeConnectError(c, bench, ConnectContext{});
            // Such a board is not queried again until reinitialised.
            const ConnectError error = c.connection.error;
            // Without a record of started boards this stays false, whatever the error, so
            // needsReinitialise() is never true for a link that has no keeper.
            silent = startedNeedsPowerCycle(bench.type) && options.started != nullptr &&
                     (error == ConnectError::NoAnswer || error == ConnectError::NeedsPowerCycle ||
                      error == ConnectError::RecordUnreadable);
            return false;
        }
        wasResumed = c.connection.resumed;
        // Read before the driver is moved into `live`. close() does not clear it, so relayCount()
        // still gives the last count while disconnected.
        count = c.connection.board->getRelayNumber();
        live = std::move(c.connection.board);
        return true;
    }

    bool write(const std::vector<int>& relays) override
    {
        if (!live) return false;
        // The driver is given a state of full width: missing relays are written as 0 and entries
        // beyond kStateSize are dropped.
        std::vector<int> state(kStateSize, 0);
        std::copy_n(relays.begin(), std::min(relays.size(), kStateSize), state.begin());
        return live->setState(std::move(state)) == 1;
    }

    void close() override
    {
        // Does nothing when already closed, so connect(), the owner and the destructor may each
        // call it.
        if (live) live->closeCom();
        live.reset();
    }

    bool present() override
    {
        // A module has no node to watch on every backend: a connected one
        // is asked for its status (a read, nothing switched); one that is
        // not connected is found again only by enumeration, at a retry.
        if (isHid(bench.type)) return !live || live->moduleAnswers();
        // With the error code, a lookup that fails does not throw but reads as a missing device.
        std::error_code ec;
        return std::filesystem::exists(bench.device, ec);
    }

    std::string watchPath() const override { return isHid(bench.type) ? std::string() : bench.device; }
    std::string node() const override { return isHid(bench.type) ? std::string() : StartedBoards::nodeOf(bench.device); }
    int relayCount() const override { return count; }
    Serialrelay* driver() override { return live.get(); }
    bool resumed() const override { return wasResumed; }
    bool needsReinitialise() const override { return silent; }
    void reinitialise() override { reinit = true; }
    bool readsBack() const override { return isHid(bench.type); }

private:
    BenchBoard bench;
    int number;
    // Not owned: the keeper must outlive the link, as each connect() reads its record.
    StateKeeper* keeper;
    bool keepRelays;
    int count = 0;
    bool reinit = false;
    bool silent = false;
    bool wasResumed = false;
    std::unique_ptr<Serialrelay> live;
};

}  // namespace

std::string boardWhere(const BenchBoard& board)
{
    if (!isHid(board.type)) return board.device;
    return board.usbPort.empty() ? "with serial number " + board.serial : "at USB port " + board.usbPort;
}

std::string boardAbsence(const BenchBoard& board)
{
    // Each call scans the modules anew, so the answer does not depend on any open link.
    if (isHid(board.type)) return resolveBenchBoard(board, scanModules()).error;
    std::error_code ec;
    if (!std::filesystem::exists(board.device, ec)) return "no device " + board.device;
    if (deviceLinkState(board.device) == LinkState::Dead)
        return board.device + " is the link of a simulator that has ended";
    return "";
}

std::unique_ptr<BoardLink> makeBoardLink(const BenchBoard& board, const LinkSetup& setup)
{
    return std::make_unique<DriverLink>(board, setup);
}

}  // namespace quillon::service
