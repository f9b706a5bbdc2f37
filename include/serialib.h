// serialib: one serial port. Open with a speed and a character format, write
// bytes, read bytes with a timeout, close. Device names are device paths
// (/dev/ttyUSB0, /dev/pts/3, or a symlink to one) and are used unchanged.
//
// Results are small integers, never exceptions (see each operation).
// One object is used by one thread at a time.
#pragma once

#include <chrono>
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

    // Waits until the bytes written so far have left the port, as far as can
    // be known, and says when the last one left: the later of two times that
    // each come no earlier than the truth. One is the system's drain (the
    // output queue empty, then tcdrain). On a UART that returns with the
    // shift register empty, but a USB adapter's driver or a pseudo-terminal
    // may return while the bytes still wait in the adapter's FIFO or have not
    // been paced at all. The other is the bytes' own time on the wire at the
    // port's speed and format, counted from when they were handed over: no
    // line sends them sooner. A pause the board needs after its bytes is
    // counted from `sentAt`. 1, or -1 when they have not left within the
    // write timeout (what is left is dropped, as after a failed write) or no
    // port is open; `sentAt` is set either way.
    int waitSent(std::chrono::steady_clock::time_point& sentAt);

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
    // The system's output: how many bytes its queue holds (-1: cannot
    // tell), dropping them, and once it is empty the wait for what the port's
    // hardware still holds (1, or -1). drainSystemPort does the waiting.
    int systemOutputQueued();
    void dropSystemOutput();
    int finishSystemDrain();
    // 1 once the output queue is empty and the port has sent it; -1 (the
    // output dropped) when that has not happened by `deadline`.
    int drainSystemPort(std::chrono::steady_clock::time_point deadline);

    // Or a line inside this process; the system's port is closed then.
    signed char openInProcess(const char* Device, unsigned int Bauds, SerialDataBits Databits,
                              SerialParity Parity, SerialStopBits Stopbits);
    std::shared_ptr<quillon::InProcessLine> line;

    bool currentStateRTS;
    bool currentStateDTR;
    int hSerial;             // file descriptor; -1 when no port is open
    SerialTimeouts timeouts;
    // One byte's time on the wire at the opened speed and format, the
    // earliest time the bytes written so far can all have left, and how many
    // were written since the last waitSent.
    std::chrono::nanoseconds byteTime{0};
    std::chrono::steady_clock::time_point wireFreeAt;
    std::uint64_t unsentBytes = 0;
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

// One character's time on the wire: start bit, data bits, parity bit, stop
// bits, at `bauds` (ten bits at 9600 baud for 8N1: about 1.04 ms). Zero for a
// speed of zero.
std::chrono::nanoseconds byteTime(unsigned int bauds, SerialDataBits databits = SERIAL_DATABITS_8,
                                  SerialParity parity = SERIAL_PARITY_NONE,
                                  SerialStopBits stopbits = SERIAL_STOPBITS_1);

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
