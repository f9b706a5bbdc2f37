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

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb_relay_device.h"

class serialib;

enum relayboard {
    ALDERBOARD = 1,
    BIRCHBOARD = 2,
    CEDARBOARD = 3,
    DOGWOODBOARD = 4,
    NOBOARD = 100,
};

struct boardinfo {
    relayboard boardtype;
    std::int32_t baudrate;
};

extern const boardinfo alderboard;
extern const boardinfo birchboard;
extern const boardinfo cedarboard;
extern const boardinfo dogwoodboard;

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
    int setState(std::vector<int> commandarray);
    std::vector<int> getState();
    char getRx();
    char getTx();
    relayboard getType();
    int getSpeed();
    int getId();
    std::string getPort();
    int getRelayNumber();

private:
    int send(char data, unsigned long milliseconds);
    int send(std::vector<int> data, unsigned long milliseconds);
    int recieve(int nbyte);
    void bufferrxAdd(char elt);
    void buffertxAdd(char elt);

    int initAlder();
    int initBirch();
    int initCedar();
    int initDogwood();

    std::int32_t delay;
    std::int32_t id;
    boardinfo binfo;
    std::int32_t relaynumber;
    std::string device;
    std::vector<char> buffertx;
    std::vector<char> bufferrx;
    std::vector<int> boardstate;
    std::unique_ptr<serialib> boardinterface;
    pusb_relay_device_info_t cedarrelayptr;
    intptr_t handle_cedar;
    std::recursive_mutex lock;
};
