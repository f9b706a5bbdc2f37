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

// The service's wording of the core's connect errors.
std::string describe(ConnectError error, const std::string& where, const Connection& c, int wanted)
{
    switch (error) {
    case ConnectError::None: return "";
    case ConnectError::NoBoardType: return "no such board type";
    case ConnectError::RelayCountNeeded: return "the bench gives no valid relay count for this type";
    case ConnectError::WrongDeviceKind: return where + " is not the kind of device this board type uses";
    case ConnectError::NoSuchModule: return "no HID relay module " + where;
    case ConnectError::NoSuchDevice: return "no device " + where;
    case ConnectError::NotSerialDevice: return where + " is not a serial device";
    case ConnectError::AlreadyClaimed: return where + " is already in use by another board";
    case ConnectError::DeviceBusy: return "cannot open " + where + " (in use by another program, or no permission)";
    case ConnectError::NoAnswer: return "no board answers on " + where;
    case ConnectError::RelayCountMissing: return "the board on " + where + " did not report its relay count";
    case ConnectError::NeedsPowerCycle:
        return "the board on " + where + " did not answer its query and may have been started before: " +
               "it needs a power cycle, then reinitialise";
    case ConnectError::RelayCountContradicted:
        return "the board on " + where + " has " + std::to_string(c.boardRelays) + " relays, not " +
               std::to_string(wanted);
    }
    return "cannot connect " + where;
}

// The board's name goes first in the service's own lines, not twice.
std::string withoutBoardName(const BenchBoard& bench, const std::string& error)
{
    const std::string prefix = "board " + bench.name + ": ";
    return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

class DriverLink : public BoardLink {
public:
    DriverLink(BenchBoard b, const LinkSetup& s)
        : bench(std::move(b)), number(s.number), keeper(s.keeper), keepRelays(s.keepRelays)
    {
    }
    ~DriverLink() override { DriverLink::close(); }

    bool connect(std::string& why) override
    {
        close();
        ConnectOptions options;
        options.number = number;
        options.started = keeper != nullptr ? &keeper->started() : nullptr;
        options.reinitialise = std::exchange(reinit, false);
        options.keepRelays = keepRelays;
        silent = false;
        wasResumed = false;
        onlinedev found;
        std::string device = bench.device;
        if (isHid(bench.type)) {
            found = scanModules();
            const BenchDevice resolved = resolveBenchBoard(bench, found);
            if (!resolved.error.empty()) {
                why = withoutBoardName(bench, resolved.error);
                return false;
            }
            device = resolved.device;
        }
        Connection c = connectBoard(bench.type, device, bench.relays, found, options);
        if (!c) {
            why = describe(c.error, isHid(bench.type) ? where() : device, c, bench.relays);
            if (c.error == ConnectError::NoAnswer && startedNeedsPowerCycle(bench.type))
                why += " (a started " + std::string(screenName(bench.type)) +
                       " answers again only after a power cycle); it needs a power cycle, then reinitialise";
            // Such a board is not queried again until reinitialised.
            silent = startedNeedsPowerCycle(bench.type) && options.started != nullptr &&
                     (c.error == ConnectError::NoAnswer || c.error == ConnectError::NeedsPowerCycle);
            return false;
        }
        wasResumed = c.resumed;
        count = c.board->getRelayNumber();
        live = std::move(c.board);
        return true;
    }

    bool write(const std::vector<int>& relays) override
    {
        if (!live) return false;
        std::vector<int> state(kStateSize, 0);
        std::copy_n(relays.begin(), std::min(relays.size(), kStateSize), state.begin());
        return live->setState(std::move(state)) == 1;
    }

    void close() override
    {
        if (live) live->closeCom();
        live.reset();
    }

    bool present() override
    {
        // A module has no node to watch on every backend: a connected one
        // is asked for its status (a read, nothing switched); one that is
        // not connected is found again only by enumeration, at a retry.
        if (isHid(bench.type)) return !live || live->moduleAnswers();
        std::error_code ec;
        return std::filesystem::exists(bench.device, ec);
    }

    std::string watchPath() const override { return isHid(bench.type) ? std::string() : bench.device; }
    int relayCount() const override { return count; }
    Serialrelay* driver() override { return live.get(); }
    bool resumed() const override { return wasResumed; }
    bool needsReinitialise() const override { return silent; }
    void reinitialise() override { reinit = true; }
    bool readsBack() const override { return isHid(bench.type); }

private:
    std::string where() const { return boardWhere(bench); }

    BenchBoard bench;
    int number;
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
    if (isHid(board.type)) return withoutBoardName(board, resolveBenchBoard(board, scanModules()).error);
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
