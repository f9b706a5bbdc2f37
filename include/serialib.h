// serialib: one serial port. Open with a speed and a character format, write
// bytes, read bytes with a timeout, close. Device names are device paths
// (/dev/ttyUSB0, /dev/pts/3, or a symlink to one) and are used unchanged.
//
// Results are small integers, never exceptions (see each operation).
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quillon {
class InProcessLine;
}

enum SerialDataBits {
    SERIAL_DATABITS_5 = 0,
    SERIAL_DATABITS_6 = 1,
    SERIAL_DATABITS_7 = 2,
    SERIAL_DATABITS_8 = 3,
    SERIAL_DATABITS_16 = 4,
};

enum SerialParity {
    SERIAL_PARITY_NONE = 0,
    SERIAL_PARITY_EVEN = 1,
    SERIAL_PARITY_ODD = 2,
    SERIAL_PARITY_MARK = 3,
    SERIAL_PARITY_SPACE = 4,
};

enum SerialStopBits {
    SERIAL_STOPBITS_1 = 0,
    SERIAL_STOPBITS_1_5 = 1,
    SERIAL_STOPBITS_2 = 2,
};

// The port's timeout record, in milliseconds. Same five fields and meaning as
// the Windows COMMTIMEOUTS record the protocol code was designed around.
struct SerialTimeouts {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;
};

// The record a port opens with, on every system and on lines inside this
// process. Reads wait for one byte up to the constant (set per read). A
// write waits for the line to take its bytes up to the constant plus the
// multiplier per byte: far beyond what a board that reads needs at 9600
// baud (about 1 ms a byte, and the kernel queues a few kilobytes), far below
// what a caller can wait for; an unbounded write would hold the board's
// thread for ever on an adapter that hangs.
inline constexpr SerialTimeouts kOpenedPortTimeouts{0, 0, UINT32_MAX, 2, 1000};

class serialib {
public:
    serialib();
    ~serialib();
    serialib(const serialib&) = delete;
    serialib& operator=(const serialib&) = delete;

    // 1 open; -1 not found; -2 open failed (e.g. held elsewhere); -3 reading
    // settings failed; -4 speed; -5 applying settings; -6 timeouts;
    // -7 data bits; -8 stop bits; -9 parity. After -3..-9 the port stays open.
    // signed char, not char: char has no sign on arm64, where -1 would come
    // back as 255 and a failed open would not read as negative.
    signed char openDevice(const char* Device, unsigned int Bauds,
                    SerialDataBits Databits = SERIAL_DATABITS_8,
                    SerialParity Parity = SERIAL_PARITY_NONE,
                    SerialStopBits Stopbits = SERIAL_STOPBITS_1);
    bool isDeviceOpen();
    void closeDevice();

    int writeChar(char Byte);                                   // 1 / -1
    int writeBytes(const void* Buffer, unsigned int NbBytes);   // 1 / -1
    int writeString(const char* receivedString);                // 1 / -1

    // 1 byte read, 0 timeout, -1 timeout setting failed, -2 read failed
    // (including a vanished device). timeOut_ms 0 waits for a byte.
    int readChar(char* pByte, unsigned int timeOut_ms = 0);
    int readString(char* receivedString, char finalChar, unsigned int maxNbBytes,
                   unsigned int timeOut_ms = 0);
    int readBytes(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms = 0,
                  unsigned int sleepDuration_us = 100);

    char flushReceiver();
    int available();

    bool DTR(bool status);
    bool setDTR();
    bool clearDTR();
    bool RTS(bool status);
    bool setRTS();
    bool clearRTS();
    bool isCTS();
    bool isDSR();
    bool isDCD();
    bool isRI();
    bool isDTR();
    bool isRTS();

private:
    int readStringNoTimeOut(char* receivedString, char finalChar, unsigned int maxNbBytes);

    // The system's serial port (src/platform/serialib_*.cpp), with the
    // meanings of the public operations of the same name.
    signed char openSystemPort(const char* Device, unsigned int Bauds, SerialDataBits Databits,
                               SerialParity Parity, SerialStopBits Stopbits);
    bool isSystemPortOpen();
    void closeSystemPort();
    int writeSystemPort(const void* Buffer, unsigned int NbBytes);
    int readSystemChar(char* pByte, unsigned int timeOut_ms);
    int readSystemBytes(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms);
    char flushSystemReceiver();
    int systemAvailable();

    // Or a line inside this process; the system's port is closed then.
    signed char openInProcess(const char* Device, unsigned int Bauds, SerialDataBits Databits,
                              SerialParity Parity, SerialStopBits Stopbits);
    std::shared_ptr<quillon::InProcessLine> line;

    bool currentStateRTS;
    bool currentStateDTR;
    int hSerial;             // file descriptor; -1 when no port is open
    SerialTimeouts timeouts;
};

namespace quillon {

// Terminals that are never a board's serial port, told apart by their device
// numbers (so a symlink or a second name cannot hide them): the controlling
// terminal of this process, the virtual consoles (major 4, minors 0 to 63:
// /dev/tty0 to /dev/tty63), /dev/tty (5:0), /dev/console (5:1) and the
// pseudo-terminal multiplexer (5:2, /dev/ptmx and /dev/pts/ptmx). Board
// frames written there land on a screen, in someone's shell, or open a new
// pseudo-terminal. Returns why a terminal is refused, or nullptr.
const char* terminalRefusal(unsigned int major, unsigned int minor, bool controllingTerminal);

// Why `device` cannot be taken for a serial port, found the way openDevice
// finds it and without writing a byte: "no such file or directory", "not a
// terminal", "a virtual console", "too many levels of symbolic links", "in
// use by another program", "permission denied", ... Empty when it opens (its
// settings may still fail). For front ends that word the reason themselves.
std::string serialPortProblem(const std::string& device);

// The speeds openDevice takes (110 to 256000 bauds, the standard ones and
// 14400, 56000, 128000, 256000), on every system and on lines inside this
// process alike.
bool supportedSpeed(unsigned int bauds);

}  // namespace quillon

// A time of day in seconds and microseconds (the shape of POSIX timeval,
// kept here so this header needs no OS header).
struct SerialTimeval {
    long long tv_sec = 0;
    long long tv_usec = 0;
};

// Millisecond stopwatch on the time of day.
class timeOut {
public:
    timeOut();
    void initTimer();
    unsigned long int elapsedTime_ms();

private:
    SerialTimeval previousTime;
};
