// Serialrelay: one connected relay board. Owns the board's transport (a
// serialib for the serial board types, a usb_relay_device handle for HID
// modules), speaks the wire protocol of its type, and remembers the relay
// state it last wrote. Results: 1 success, -1 failure. Destroying a board
// closes its transport too (the serial port, or the module's handle).
//
// Unlike its first design, every public operation holds an internal mutex for
// its whole length (writes, pauses and reads), so a finishing program worker,
// the test worker and the window can never interleave frames on one board.
// A call from another thread waits for the operation in progress (up to about
// 1.5 s for initBoard on a silent port). getType, getSpeed, getId and getPort
// read what is fixed at construction and never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "boardtypes.h"
#include "usb_relay_device.h"

class serialib;

// Blocks the calling thread; the pacing primitive of the board protocols.
void my_sleep(unsigned long milliseconds);

class Serialrelay {
public:
    Serialrelay(int id, relayboard board, const std::string& port, int relaynumber);
    Serialrelay(int id, relayboard board, pusb_relay_device_info_t cedarrelayptr);
    ~Serialrelay();
    Serialrelay(const Serialrelay&) = delete;
    Serialrelay& operator=(const Serialrelay&) = delete;

    int openCom();
    int closeCom();
    int initBoard();
    // Takes an ALDER-BOARD that was started before (by this machine, in this
    // boot, on this very device node) as started: sends nothing, since any
    // byte would be taken as its relay state. `state` is what it is assumed
    // to hold. Call instead of initBoard, after openCom.
    int resumeStarted(int relays, const std::vector<int>& state);
    // True once the board was put in command mode here (ALDER-BOARD: 0x51
    // sent) or taken as started: it must never be queried again.
    bool started();
    // HID modules: initBoard reads what the module holds instead of
    // switching every channel off (power-on policy `keep`). Set before
    // initBoard; the serial types keep their designed sequences.
    void keepRelaysAtInit(bool keep);
    int setState(std::vector<int> commandarray);
    // What one setState takes: each frame's time on the wire at the board's
    // speed, then the pause after it (the board's time to act on it). What a
    // write costs on a running program's clock. Zero for an HID module,
    // which has neither.
    std::chrono::microseconds writeTime();
    std::vector<int> getState();
    char getRx();
    char getTx();
    relayboard getType();
    int getSpeed();
    int getId();
    std::string getPort();
    int getRelayNumber();
    // An opened HID module still answers: its status report can be read.
    // Nothing is switched and the remembered state stays; true for the
    // serial types, which have no such question.
    bool moduleAnswers();

private:
    // What differs between the types, chosen once at construction.
    struct TypeEntry;
    static const TypeEntry* entryFor(relayboard board);
    bool isModule() const;

    int send(std::span<const std::uint8_t> bytes, unsigned long milliseconds);
    int send(std::uint8_t value, unsigned long milliseconds) { return send(std::span(&value, 1), milliseconds); }
    int recieve(int nbyte);
    void bufferrxAdd(char elt);
    void buffertxAdd(char elt);

    int initAlder();
    int initBirch();
    int initCedar();
    int initDogwood();
    int writeAlder(const std::vector<int>& state);
    int writeBirch(const std::vector<int>& state);
    int writeCedar(const std::vector<int>& state);
    // Reads the module's state into boardstate; false when it did not answer.
    bool readCedar();
    int writeDogwood(const std::vector<int>& state);

    const TypeEntry* entry;
    std::int32_t delay;
    std::int32_t id;
    relayboard boardtype;
    std::int32_t baudrate;  // from the type's profile row; 0 for a module
    int stateWidth;  // how many relay states boardstate holds
    std::int32_t relaynumber;
    std::string device;
    std::vector<char> buffertx;
    std::vector<char> bufferrx;
    std::vector<int> boardstate;
    bool commandMode = false;
    bool initKeeps = false;
    std::unique_ptr<serialib> boardinterface;
    pusb_relay_device_info_t cedarrelayptr;
    intptr_t handle_cedar;
    std::mutex lock;
};
