// Board driver. The bytes come from boardprotocol; this file does the I/O,
// the pacing and the bookkeeping around them.
//
// Every public operation takes `lock` for its whole length: a program worker,
// the test worker and the window may reach one board, and a frame or a pause
// of one operation must never be split by another's.
#include "serialrelay.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "boardprotocol.h"
#include "platform.h"
#include "serialib.h"

namespace {
std::int32_t baudRateOf(relayboard type)
{
    const quillon::BoardProfile* p = quillon::findProfile(type);
    return p != nullptr ? p->baudRate : 0;
}

// A type outside the table still gets the widest vector: its calls fail, but
// getState must not hand out less than any board has.
int stateWidthOf(relayboard type)
{
    const quillon::BoardProfile* p = quillon::findProfile(type);
    return p != nullptr ? p->stateWidth : quillon::maxStateWidth;
}
}  // namespace

void my_sleep(unsigned long milliseconds)
{
    // An absolute deadline on the monotonic clock with a tight timer slack:
    // the kernel wakes the thread about 0.1 ms after it, which is well below
    // what a relay (about 10 ms to switch) can show. Spinning on the clock for
    // the last stretch would make that a few microseconds, at the price of a
    // busy core before every pause of every board: measured in
    // bench_pause_cpu, not worth it. The pause is never shorter than asked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    quillon::platform::sleepUntil(deadline);
}

namespace {

constexpr unsigned int replyTimeoutMs = 500;
// An ALDER-BOARD's time to take its state byte.
constexpr unsigned long alderWriteMs = 50;

}  // namespace

struct Serialrelay::TypeEntry {
    relayboard type;
    int (Serialrelay::*init)();
    int (Serialrelay::*write)(const std::vector<int>& state);
    // How long a state vector must be: the relay count, or all 16 for
    // encodings that read every element.
    bool readsWholeState;
};

const Serialrelay::TypeEntry* Serialrelay::entryFor(relayboard board)
{
    static constexpr TypeEntry entries[] = {
        {ALDERBOARD, &Serialrelay::initAlder, &Serialrelay::writeAlder, false},
        {BIRCHBOARD, &Serialrelay::initBirch, &Serialrelay::writeBirch, false},
        {CEDARBOARD, &Serialrelay::initCedar, &Serialrelay::writeCedar, false},
        {DOGWOODBOARD, &Serialrelay::initDogwood, &Serialrelay::writeDogwood, true},
    };
    for (const TypeEntry& e : entries)
        if (e.type == board) return &e;
    return nullptr;
}

Serialrelay::Serialrelay(int id_, relayboard board, const std::string& port, int relaynumber_)
    : entry(entryFor(board)),
      delay(20),
      id(id_),
      boardtype(board),
      baudrate(baudRateOf(board)),
      stateWidth(stateWidthOf(board)),
      relaynumber(relaynumber_),
      device(port),
      buffertx(8, 0),
      bufferrx(8, 0),
      boardstate(static_cast<std::size_t>(stateWidth), 0),
      cedarrelayptr(nullptr),
      handle_cedar(0)
{
}

Serialrelay::Serialrelay(int id_, relayboard /*board*/, pusb_relay_device_info_t cedarrelayptr_)
    : Serialrelay(id_, CEDARBOARD, std::string(), 0)
{
    cedarrelayptr = cedarrelayptr_;
}

Serialrelay::~Serialrelay()
{
    // The serial port closes with its serialib; a module's handle would stay
    // in the library (with a hidraw descriptor behind it) for good.
    if (handle_cedar != 0) usb_relay_device_close(handle_cedar);
}

void Serialrelay::bufferrxAdd(char elt)
{
    for (std::size_t k = bufferrx.size() - 1; k > 0; --k) bufferrx[k] = bufferrx[k - 1];
    bufferrx[0] = elt;
}

void Serialrelay::buffertxAdd(char elt)
{
    for (std::size_t k = buffertx.size() - 1; k > 0; --k) buffertx[k] = buffertx[k - 1];
    buffertx[0] = elt;
}

int Serialrelay::send(std::span<const std::uint8_t> bytes, unsigned long milliseconds)
{
    for (std::uint8_t byte : bytes) buffertxAdd(static_cast<char>(byte));
    if (!boardinterface) {
        my_sleep(milliseconds);
        return -1;
    }
    int status = boardinterface->writeBytes(bytes.data(), static_cast<unsigned int>(bytes.size()));
    // The pause is the board's time to act on the bytes, so it counts from
    // the last one's stop bit, not from the write's return: at 9600 baud a
    // four-byte frame takes 4.2 ms to leave, which would otherwise come off
    // the board's 20 ms. waitSent gives the later of the port's drain and
    // the bytes' own wire time, each a time the bytes cannot have left
    // before (a USB adapter's drain returns with the bytes still in its
    // FIFO; a pseudo-terminal's at once). The pause is kept after a failed
    // write too, so a caller retrying cannot flood a slow board.
    std::chrono::steady_clock::time_point sent;
    if (boardinterface->waitSent(sent) != 1) status = -1;
    quillon::platform::sleepUntil(sent + std::chrono::milliseconds(milliseconds));
    return status;
}

int Serialrelay::recieve(int nbyte)
{
    int status = -1;
    for (int k = 0; k < nbyte; ++k) {
        char byte = 0;
        status = boardinterface ? boardinterface->readChar(&byte, replyTimeoutMs) : -1;
        bufferrxAdd(byte);
        if (status != 1) return status;
    }
    return status;
}

bool Serialrelay::isModule() const
{
    return quillon::isHid(boardtype);
}

int Serialrelay::openCom()
{
    std::lock_guard<std::mutex> guard(lock);
    if (isModule()) {
        if (usb_relay_init() != 0) return -1;
        if (cedarrelayptr == nullptr) return -1;  // no module was chosen
        // Opened again without a close: give the earlier handle back, as a
        // serial board's earlier port is closed with its serialib.
        if (handle_cedar != 0) usb_relay_device_close(handle_cedar);
        handle_cedar = usb_relay_device_open(cedarrelayptr);
        return handle_cedar != 0 ? 1 : -1;
    }
    boardinterface = std::make_unique<serialib>();
    // The result code is not looked at: a port that opened but refused a
    // setting still counts as open, and the board check comes with initBoard.
    boardinterface->openDevice(device.c_str(), static_cast<unsigned int>(baudrate), SERIAL_DATABITS_8,
                               SERIAL_PARITY_NONE, SERIAL_STOPBITS_1);
    my_sleep(1);
    return boardinterface->isDeviceOpen() ? 1 : -1;
}

int Serialrelay::closeCom()
{
    std::lock_guard<std::mutex> guard(lock);
    if (isModule()) {
        // A module whose open failed has no handle to give back.
        if (handle_cedar != 0) usb_relay_device_close(handle_cedar);
        handle_cedar = 0;
        return 1;
    }
    if (!boardinterface) return 1;
    boardinterface->closeDevice();
    return boardinterface->isDeviceOpen() ? -1 : 1;
}

int Serialrelay::initBoard()
{
    std::lock_guard<std::mutex> guard(lock);
    return entry != nullptr ? (this->*entry->init)() : -1;
}

int Serialrelay::initAlder()
{
    using namespace boardprotocol;
    if (send(alderQuery, 200) != 1) return -1;
    if (recieve(1) != 1) return -1;
    const int count = alderRelayCount(static_cast<std::uint8_t>(bufferrx[0]));
    // An unknown reply is accepted as it is: the board keeps the relay count
    // its creator gave and is not switched to command mode.
    if (count == 0) return 1;
    relaynumber = count;
    // From the start byte on, the board reads every byte as its state, also
    // when the write reports a failure after the byte left.
    commandMode = true;
    if (send(alderStart, 10) != 1) return -1;
    // The register byte after 0x51 must leave every relay off, as the
    // remembered state says. 0xFF does that on the active-low boards, but the
    // two-relay board is active-high and would switch both relays on.
    const std::uint8_t allOff = count == 2 ? std::uint8_t{0x00} : alderAllBits;
    if (send(allOff, 10) != 1) return -1;
    return 1;
}

int Serialrelay::resumeStarted(int relays, const std::vector<int>& state)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!quillon::startedNeedsPowerCycle(boardtype) || relays < 1 || relays > stateWidth) return -1;
    relaynumber = relays;
    std::fill(boardstate.begin(), boardstate.end(), 0);
    for (std::size_t k = 0; k < state.size() && k < static_cast<std::size_t>(relays); ++k)
        boardstate[k] = state[k] != 0 ? 1 : 0;
    commandMode = true;
    return 1;
}

bool Serialrelay::started()
{
    std::lock_guard<std::mutex> guard(lock);
    return commandMode;
}

int Serialrelay::initBirch()
{
    using namespace boardprotocol;
    // This board type has no answer of its own: anything answering the
    // probes is some other board.
    if (send(birchProbeQuery, 200) != 1) return -1;
    if (recieve(1) == 1) return -1;
    if (send(birchProbeCr, 200) != 1) return -1;
    if (recieve(1) == 1) return -1;
    for (int i = 1; i <= relaynumber; ++i) {
        const auto frame = birchFrame(i, 0);
        if (send(frame, static_cast<unsigned long>(delay)) != 1) return -1;
    }
    return 1;
}

void Serialrelay::keepRelaysAtInit(bool keep)
{
    std::lock_guard<std::mutex> guard(lock);
    initKeeps = keep;
}

bool Serialrelay::readCedar()
{
    unsigned int held = 0;
    if (usb_relay_device_get_status(handle_cedar, &held) != 0) return false;
    for (int i = 0; i < relaynumber && i < stateWidth; ++i)
        boardstate[static_cast<std::size_t>(i)] = (held >> i) & 1u ? 1 : 0;
    return true;
}

bool Serialrelay::moduleAnswers()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!isModule()) return true;
    unsigned int held = 0;
    return usb_relay_device_get_status(handle_cedar, &held) == 0;
}

int Serialrelay::initCedar()
{
    if (cedarrelayptr == nullptr) return -1;
    relaynumber = static_cast<std::int32_t>(cedarrelayptr->type);
    if (!initKeeps) (void)usb_relay_device_close_all_relay_channel(handle_cedar);
    // The module says what it holds: the driver's state is known, not assumed.
    (void)readCedar();
    return 1;
}

int Serialrelay::initDogwood()
{
    using namespace boardprotocol;
    relaynumber = dogwoodRelays;
    if (send(dogwoodQuery, 200) != 1) return -1;
    if (recieve(1) != 1) return -1;
    if (static_cast<std::uint8_t>(bufferrx[0]) != dogwoodReplyReady) return 1;
    const auto frame = dogwoodAllOff();
    return send(frame, 200) == 1 ? 1 : -1;
}

int Serialrelay::setState(std::vector<int> commandarray)
{
    std::lock_guard<std::mutex> guard(lock);
    if (entry == nullptr) return -1;
    // A relay count outside the state vector, or a vector shorter than the
    // encoding reads, would read or write past an end: refuse before any byte.
    if (relaynumber < 0 || relaynumber > stateWidth) return -1;
    const std::size_t needed = static_cast<std::size_t>(entry->readsWholeState ? stateWidth : relaynumber);
    if (commandarray.size() < needed) return -1;
    return (this->*entry->write)(commandarray);
}

int Serialrelay::writeAlder(const std::vector<int>& state)
{
    if (relaynumber < 1) return -1;
    const auto byte = boardprotocol::alderStateByte(state, relaynumber);
    if (send(byte, alderWriteMs) != 1) return -1;
    std::copy_n(state.begin(), relaynumber, boardstate.begin());
    return 1;
}

int Serialrelay::writeBirch(const std::vector<int>& state)
{
    for (int i = 1; i <= relaynumber; ++i) {
        const int s = state[static_cast<std::size_t>(i - 1)];
        if (send(boardprotocol::birchFrame(i, s), static_cast<unsigned long>(delay)) != 1) return -1;
        boardstate[static_cast<std::size_t>(i - 1)] = s;
    }
    return 1;
}

int Serialrelay::writeCedar(const std::vector<int>& state)
{
    for (int i = 1; i <= relaynumber; ++i) {
        const int s = state[static_cast<std::size_t>(i - 1)];
        const int result = s != 0 ? usb_relay_device_open_one_relay_channel(handle_cedar, i)
                                  : usb_relay_device_close_one_relay_channel(handle_cedar, i);
        if (result != 0) return -1;
        boardstate[static_cast<std::size_t>(i - 1)] = s;
    }
    // Read back: a report the module acknowledged but did not act on (a
    // brown-out, a module reset in between) is a failed write too.
    if (!readCedar()) return -1;
    for (int i = 0; i < relaynumber; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (boardstate[k] != (state[k] != 0 ? 1 : 0)) return -1;
    }
    return 1;
}

int Serialrelay::writeDogwood(const std::vector<int>& state)
{
    const auto frame = boardprotocol::dogwoodFrame(state, relaynumber);
    if (send(frame, static_cast<unsigned long>(delay)) != 1) return -1;
    std::copy_n(state.begin(), relaynumber, boardstate.begin());
    return 1;
}

std::chrono::microseconds Serialrelay::writeTime()
{
    std::lock_guard<std::mutex> guard(lock);
    if (entry == nullptr) return std::chrono::microseconds(0);
    const std::int64_t frames = std::clamp<std::int64_t>(relaynumber, 0, stateWidth);
    // Each frame's bytes take their time on the wire before its pause starts.
    const auto byte = quillon::byteTime(static_cast<unsigned int>(baudrate));
    const auto cost = [&](std::int64_t count, std::size_t bytes, unsigned long pauseMs) {
        return count * (std::chrono::ceil<std::chrono::microseconds>(byte * static_cast<std::int64_t>(bytes)) +
                        std::chrono::milliseconds(pauseMs));
    };
    using namespace boardprotocol;
    switch (entry->type) {
    case ALDERBOARD: return cost(1, 1, alderWriteMs);
    case BIRCHBOARD: return cost(frames, std::tuple_size_v<decltype(birchFrame(1, 0))>, static_cast<unsigned long>(delay));
    case DOGWOODBOARD: return cost(1, std::tuple_size_v<decltype(dogwoodFrame({}, 0))>, static_cast<unsigned long>(delay));
    default: return std::chrono::microseconds(0);
    }
}

std::vector<int> Serialrelay::getState()
{
    std::lock_guard<std::mutex> guard(lock);
    return boardstate;
}

char Serialrelay::getRx()
{
    std::lock_guard<std::mutex> guard(lock);
    return bufferrx[0];
}

char Serialrelay::getTx()
{
    std::lock_guard<std::mutex> guard(lock);
    return buffertx[0];
}

// Type, speed, number and port are fixed at construction: reading them needs
// no lock, so a window listing boards never waits behind a board's pauses.
relayboard Serialrelay::getType() { return boardtype; }

int Serialrelay::getSpeed() { return baudrate; }

int Serialrelay::getId() { return id; }

std::string Serialrelay::getPort() { return device; }

int Serialrelay::getRelayNumber()
{
    std::lock_guard<std::mutex> guard(lock);
    return relaynumber;
}
