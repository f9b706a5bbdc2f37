// The parts of serialib that need no OS call: the choice between the
// system's port and a line inside this process, the stopwatch, the string
// reads built on readChar, and the modem-line shorthands. The system's port
// is in src/platform/serialib_*.cpp.
#include "serialib.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "inprocessport.h"
#include "platform.h"

namespace quillon {

const char* terminalRefusal(unsigned int major, unsigned int minor, bool controllingTerminal)
{
    constexpr unsigned int kConsoleMajor = 4;   // tty0..tty63, then ttyS0 from minor 64
    constexpr unsigned int kAuxMajor = 5;       // tty, console, ptmx
    if (controllingTerminal) return "the controlling terminal of this program";
    if (major == kConsoleMajor && minor < 64) return "a virtual console";
    if (major == kAuxMajor && minor == 0) return "the controlling terminal (/dev/tty)";
    if (major == kAuxMajor && minor == 1) return "the system console";
    if (major == kAuxMajor && minor == 2) return "the pseudo-terminal multiplexer";
    return nullptr;
}

std::string serialPortProblem(const std::string& device)
{
    if (!isInProcessName(device)) return platform::systemPortProblem(device);
    const auto line = findInProcessLine(device);
    if (!line) return "no such simulated board";
    return line->attachable() ? std::string() : "in use by another program";
}

}  // namespace quillon

serialib::serialib() : currentStateRTS(true), currentStateDTR(true), hSerial(-1) {}

serialib::~serialib() { closeDevice(); }

namespace quillon {

bool supportedSpeed(unsigned int bauds)
{
    switch (bauds) {
    case 110: case 300: case 600: case 1200: case 2400: case 4800: case 9600: case 14400:
    case 19200: case 38400: case 56000: case 57600: case 115200: case 128000: case 256000:
        return true;
    default:
        return false;
    }
}

std::chrono::nanoseconds byteTime(unsigned int bauds, SerialDataBits databits, SerialParity parity,
                                  SerialStopBits stopbits)
{
    if (bauds == 0) return std::chrono::nanoseconds(0);
    // In half bits, for the one and a half stop bits of 5-bit words.
    unsigned int halfBits = 2;  // the start bit
    switch (databits) {
    case SERIAL_DATABITS_5: halfBits += 10; break;
    case SERIAL_DATABITS_6: halfBits += 12; break;
    case SERIAL_DATABITS_7: halfBits += 14; break;
    case SERIAL_DATABITS_8: halfBits += 16; break;
    case SERIAL_DATABITS_16: halfBits += 32; break;
    }
    if (parity != SERIAL_PARITY_NONE) halfBits += 2;
    switch (stopbits) {
    case SERIAL_STOPBITS_1: halfBits += 2; break;
    case SERIAL_STOPBITS_1_5: halfBits += 3; break;
    case SERIAL_STOPBITS_2: halfBits += 4; break;
    }
    // Rounded up: a pause counted from here is never short.
    const std::uint64_t halfBitNs = std::uint64_t{halfBits} * 1000000000ull;
    const std::uint64_t divisor = 2ull * bauds;
    return std::chrono::nanoseconds(static_cast<std::int64_t>((halfBitNs + divisor - 1) / divisor));
}

}  // namespace quillon

signed char serialib::openDevice(const char* Device, unsigned int Bauds, SerialDataBits Databits,
                                 SerialParity Parity, SerialStopBits Stopbits)
{
    // A second open on the same object must not leak the first port.
    closeDevice();
    if (Device == nullptr) return -1;
    // An in-process name is answered here, published or not: "sim:x" is
    // no name to hand the system (on Windows it names a stream of file "sim").
    const signed char opened = quillon::isInProcessName(Device)
                                   ? openInProcess(Device, Bauds, Databits, Parity, Stopbits)
                                   : openSystemPort(Device, Bauds, Databits, Parity, Stopbits);
    byteTime = quillon::byteTime(Bauds, Databits, Parity, Stopbits);
    wireFreeAt = std::chrono::steady_clock::now();
    unsentBytes = 0;
    return opened;
}

signed char serialib::openInProcess(const char* Device, unsigned int Bauds, SerialDataBits Databits,
                                    SerialParity Parity, SerialStopBits Stopbits)
{
    auto found = quillon::findInProcessLine(Device);
    if (!found) return -1;
    if (!found->attach()) return -2;
    line = std::move(found);
    timeouts = kOpenedPortTimeouts;
    // The settings are checked as a port checks them, and as there the line
    // stays open after a refused one.
    if (!quillon::supportedSpeed(Bauds)) return -4;
    if (Databits < SERIAL_DATABITS_5 || Databits > SERIAL_DATABITS_16) return -7;
    if (Stopbits < SERIAL_STOPBITS_1 || Stopbits > SERIAL_STOPBITS_2) return -8;
    if (Parity < SERIAL_PARITY_NONE || Parity > SERIAL_PARITY_SPACE) return -9;
    if (Databits == SERIAL_DATABITS_16) return -5;
    if (Stopbits == SERIAL_STOPBITS_1_5 && Databits != SERIAL_DATABITS_5) return -5;
    return 1;
}

bool serialib::isDeviceOpen() { return line != nullptr || isSystemPortOpen(); }

void serialib::closeDevice()
{
    if (line) {
        line->detach();
        line.reset();
    }
    closeSystemPort();
}

int serialib::writeChar(char Byte) { return writeBytes(&Byte, 1); }

int serialib::writeBytes(const void* Buffer, unsigned int NbBytes)
{
    const auto handed = std::chrono::steady_clock::now();
    // Also after a failed write: some of the bytes may have left.
    wireFreeAt = std::max(wireFreeAt, handed) + byteTime * NbBytes;
    unsentBytes += NbBytes;
    if (!line) return writeSystemPort(Buffer, NbBytes);
    const std::uint64_t limitMs = timeouts.WriteTotalTimeoutConstant +
                                  std::uint64_t{timeouts.WriteTotalTimeoutMultiplier} * NbBytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    if (NbBytes == 0) return line->plugged() ? 1 : -1;
    return line->hostWrite(static_cast<const std::uint8_t*>(Buffer), NbBytes, deadline);
}

int serialib::waitSent(std::chrono::steady_clock::time_point& sentAt)
{
    using Clock = std::chrono::steady_clock;
    // The write timeout again, for the bytes still queued: a port that does
    // not send them in that time does not send them.
    const std::uint64_t limitMs = timeouts.WriteTotalTimeoutConstant +
                                  std::uint64_t{timeouts.WriteTotalTimeoutMultiplier} * unsentBytes;
    const auto deadline = timeouts.WriteTotalTimeoutConstant == UINT32_MAX
                              ? Clock::time_point::max()
                              : Clock::now() + std::chrono::milliseconds(limitMs);
    int status = -1;
    if (line) {
        status = line->hostDrain(deadline);
    } else if (isSystemPortOpen()) {
        status = drainSystemPort(deadline);
    }
    unsentBytes = 0;
    sentAt = std::max(Clock::now(), wireFreeAt);
    return status;
}

int serialib::drainSystemPort(std::chrono::steady_clock::time_point deadline)
{
    // The queue is watched under the deadline, sleeping for the bytes it
    // still holds: the systems' own drains have no time limit, and an adapter
    // that hangs must cost one write timeout, not the board's thread.
    for (;;) {
        const int queued = systemOutputQueued();
        if (queued < 0) return -1;
        if (queued == 0) return finishSystemDrain();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            dropSystemOutput();
            return -1;
        }
        const auto rest = std::max<std::chrono::nanoseconds>(byteTime * queued, std::chrono::microseconds(200));
        quillon::platform::sleepUntil(deadline - now < rest ? deadline : now + rest);
    }
}

int serialib::readChar(char* pByte, unsigned int timeOut_ms)
{
    if (!line) return readSystemChar(pByte, timeOut_ms);
    timeouts.ReadTotalTimeoutConstant = timeOut_ms;
    std::uint8_t byte = 0;
    const int got = line->hostRead(&byte, 1, timeOut_ms);
    if (got == 1) *pByte = static_cast<char>(byte);
    return got;
}

int serialib::readBytes(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms,
                        unsigned int /*sleepDuration_us*/)
{
    if (!line) return readSystemBytes(buffer, maxNbBytes, timeOut_ms);
    timeouts.ReadTotalTimeoutConstant = timeOut_ms;
    if (maxNbBytes == 0) return 0;
    return line->hostRead(static_cast<std::uint8_t*>(buffer), maxNbBytes, timeOut_ms);
}

char serialib::flushReceiver()
{
    if (!line) return flushSystemReceiver();
    line->hostFlushInput();
    return 1;
}

int serialib::available()
{
    if (!line) return systemAvailable();
    return static_cast<int>(line->hostAvailable());
}

int serialib::writeString(const char* receivedString)
{
    unsigned int length = 0;
    while (receivedString[length] != '\0') ++length;
    return writeBytes(receivedString, length);
}

namespace {

// Keeps the byte just read at receivedString[stored]. When it is the final
// character, terminates the string after it and returns the count including
// it; otherwise advances and returns 0.
int keepByte(char* receivedString, unsigned int& stored, char finalChar)
{
    if (receivedString[stored] != finalChar) {
        ++stored;
        return 0;
    }
    // The terminator goes after the final character; the caller's buffer
    // must have room for it.
    receivedString[++stored] = '\0';
    return static_cast<int>(stored);
}

}  // namespace

int serialib::readStringNoTimeOut(char* receivedString, char finalChar, unsigned int maxNbBytes)
{
    unsigned int stored = 0;
    while (stored < maxNbBytes) {
        const int status = readChar(&receivedString[stored], 0);
        if (status == 1) {
            if (const int count = keepByte(receivedString, stored, finalChar)) return count;
        } else if (status < 0) {
            return status;
        }
    }
    return -3;
}

int serialib::readString(char* receivedString, char finalChar, unsigned int maxNbBytes,
                         unsigned int timeOut_ms)
{
    if (timeOut_ms == 0) return readStringNoTimeOut(receivedString, finalChar, maxNbBytes);

    timeOut timer;
    timer.initTimer();
    unsigned int stored = 0;
    while (stored < maxNbBytes) {
        const unsigned long elapsed = timer.elapsedTime_ms();
        if (elapsed < timeOut_ms) {
            const auto remaining = static_cast<unsigned int>(timeOut_ms - elapsed);
            const int status = readChar(&receivedString[stored], remaining);
            if (status == 1) {
                if (const int count = keepByte(receivedString, stored, finalChar)) return count;
            } else if (status < 0) {
                return status;
            }
        }
        if (timer.elapsedTime_ms() > timeOut_ms) {
            receivedString[stored] = '\0';
            return 0;
        }
    }
    return -3;
}

namespace {
bool drive(int port, bool& kept, quillon::platform::ModemLine line, bool raise)
{
    kept = raise;
    return quillon::platform::driveModemLine(port, line, raise);
}
}  // namespace

using quillon::platform::ModemLine;
bool serialib::setDTR() { return drive(hSerial, currentStateDTR, ModemLine::Dtr, true); }
bool serialib::clearDTR() { return drive(hSerial, currentStateDTR, ModemLine::Dtr, false); }
bool serialib::setRTS() { return drive(hSerial, currentStateRTS, ModemLine::Rts, true); }
bool serialib::clearRTS() { return drive(hSerial, currentStateRTS, ModemLine::Rts, false); }
bool serialib::isCTS() { return quillon::platform::modemLineUp(hSerial, ModemLine::Cts); }
bool serialib::isDSR() { return quillon::platform::modemLineUp(hSerial, ModemLine::Dsr); }
bool serialib::isDCD() { return quillon::platform::modemLineUp(hSerial, ModemLine::Dcd); }
bool serialib::isRI() { return quillon::platform::modemLineUp(hSerial, ModemLine::Ri); }

bool serialib::DTR(bool status) { return status ? setDTR() : clearDTR(); }
bool serialib::RTS(bool status) { return status ? setRTS() : clearRTS(); }
bool serialib::isDTR() { return currentStateDTR; }
bool serialib::isRTS() { return currentStateRTS; }

namespace {
SerialTimeval timeOfDay()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return SerialTimeval{micros / 1000000, micros % 1000000};
}
}  // namespace

timeOut::timeOut() = default;

void timeOut::initTimer() { previousTime = timeOfDay(); }

unsigned long int timeOut::elapsedTime_ms()
{
    const SerialTimeval now = timeOfDay();
    long long sec = now.tv_sec - previousTime.tv_sec;
    long long usec = now.tv_usec - previousTime.tv_usec;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    return static_cast<unsigned long>(sec * 1000 + usec / 1000);
}
