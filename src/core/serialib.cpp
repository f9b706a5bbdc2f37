// The parts of serialib that need no OS call: the stopwatch, the string reads
// built on readChar, and the modem-line shorthands. The port itself is in
// src/platform/serialib_unix.cpp.
#include "serialib.h"

#include <chrono>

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

}  // namespace quillon

serialib::serialib() : currentStateRTS(true), currentStateDTR(true), hSerial(-1) {}

serialib::~serialib() { closeDevice(); }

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
