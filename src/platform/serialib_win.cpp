// serialib on the Windows communications functions. The port is a handle
// opened for plain blocking I/O; every wait is the driver's, bounded by the
// port's timeout record.
#include "serialib.h"

#include <climits>
#include <cstdint>
#include <string>

#include "platform.h"
#include "win_support.h"

namespace {

using quillon::platform::win::comPortPath;
using quillon::platform::win::errorText;
using quillon::platform::win::toHandle;
using quillon::platform::win::toInt;

// Opens `device` exclusively, or says why not: -1 not found, -2 refused
// (with the reason in `why` when asked). Nothing is written.
HANDLE openPort(const char* device, std::string* why)
{
    auto refuse = [why](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
    };
    const std::string path = comPortPath(device);
    if (path.empty()) {
        refuse("not a serial port (COM1, COM2, ...)");
        return INVALID_HANDLE_VALUE;
    }
    // Share mode 0: a second opener, in this process or another, is refused
    // until this handle is closed.
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            refuse("in use by another program");
        } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            refuse("no such port");
        } else {
            refuse(errorText(error));
        }
    }
    return handle;
}

// The record as the driver takes it.
bool applyTimeouts(HANDLE handle, const SerialTimeouts& timeouts)
{
    COMMTIMEOUTS applied{timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                         timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                         timeouts.WriteTotalTimeoutConstant};
    return ::SetCommTimeouts(handle, &applied) != 0;
}

int openFailure(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? -1 : -2;
}

}  // namespace

namespace quillon::platform {

std::string systemPortProblem(const std::string& device)
{
    std::string why;
    HANDLE handle = openPort(device.c_str(), &why);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    return why;
}

}  // namespace quillon::platform

signed char serialib::openSystemPort(const char* Device, unsigned int Bauds, SerialDataBits Databits,
                                 SerialParity Parity, SerialStopBits Stopbits)
{
    ::SetLastError(ERROR_SUCCESS);
    HANDLE handle = openPort(Device, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return static_cast<signed char>(comPortPath(Device).empty() ? -2 : openFailure(error));
    }
    hSerial = toInt(handle);

    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!::GetCommState(handle, &settings)) return -3;

    if (!quillon::supportedSpeed(Bauds)) return -4;
    BYTE size = 8;
    switch (Databits) {
    case SERIAL_DATABITS_5: size = 5; break;
    case SERIAL_DATABITS_6: size = 6; break;
    case SERIAL_DATABITS_7: size = 7; break;
    case SERIAL_DATABITS_8: size = 8; break;
    case SERIAL_DATABITS_16: size = 16; break;
    default: return -7;
    }
    BYTE stop = ONESTOPBIT;
    switch (Stopbits) {
    case SERIAL_STOPBITS_1: stop = ONESTOPBIT; break;
    case SERIAL_STOPBITS_1_5: stop = ONE5STOPBITS; break;
    case SERIAL_STOPBITS_2: stop = TWOSTOPBITS; break;
    default: return -8;
    }
    BYTE parity = NOPARITY;
    switch (Parity) {
    case SERIAL_PARITY_NONE: parity = NOPARITY; break;
    case SERIAL_PARITY_EVEN: parity = EVENPARITY; break;
    case SERIAL_PARITY_ODD: parity = ODDPARITY; break;
    case SERIAL_PARITY_MARK: parity = MARKPARITY; break;
    case SERIAL_PARITY_SPACE: parity = SPACEPARITY; break;
    default: return -9;
    }

    settings.BaudRate = Bauds;
    settings.ByteSize = size;
    settings.StopBits = stop;
    settings.Parity = parity;
    // The rest stays as the port has it, except what would change bytes on
    // their way: software flow control eats 0x11 and 0x13 (both are relay
    // states of an 8-relay board), error and null replacement rewrite bytes,
    // and abort-on-error fails every later read and write after one framing
    // error until someone clears it.
    settings.fBinary = TRUE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    settings.fAbortOnError = FALSE;
    if (!::SetCommState(handle, &settings)) return -5;

    timeouts = kOpenedPortTimeouts;
    if (!applyTimeouts(handle, timeouts)) return -6;
    // A port opens with an empty input queue: a late answer meant for the
    // previous opener must not be read as this board's.
    (void)::PurgeComm(handle, PURGE_RXCLEAR);
    return 1;
}

bool serialib::isSystemPortOpen() { return hSerial != -1; }

void serialib::closeSystemPort()
{
    if (hSerial == -1) return;
    ::CloseHandle(toHandle(hSerial));
    hSerial = -1;
}

int serialib::writeSystemPort(const void* Buffer, unsigned int NbBytes)
{
    if (hSerial == -1) return -1;
    HANDLE handle = toHandle(hSerial);
    DWORD written = 0;
    if (!::WriteFile(handle, Buffer, NbBytes, &written, nullptr)) return -1;
    if (written != NbBytes) {
        // The write timed out: the board takes no more bytes. What it has
        // not taken is dropped, so that no stale half frame reaches it when
        // it reads again; the caller takes it for gone.
        (void)::PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        return -1;
    }
    return 1;
}

int serialib::systemOutputQueued()
{
    DWORD errors = 0;
    COMSTAT status{};
    if (hSerial == -1 || !::ClearCommError(toHandle(hSerial), &errors, &status)) return -1;
    return status.cbOutQue > INT_MAX ? INT_MAX : static_cast<int>(status.cbOutQue);
}

void serialib::dropSystemOutput()
{
    if (hSerial != -1) (void)::PurgeComm(toHandle(hSerial), PURGE_TXABORT | PURGE_TXCLEAR);
}

// Not FlushFileBuffers: it has no time limit of its own, so an adapter that
// hangs would hold the board's thread for good. What the UART holds once the
// driver's queue is empty is covered by the bytes' time on the wire.
int serialib::finishSystemDrain() { return hSerial != -1 ? 1 : -1; }

namespace {

// One ReadFile under the timeout record with `constant` as its total.
// 1 or more bytes read, 0 timeout, -1 timeout setting failed, -2 read failed.
int timedRead(HANDLE handle, SerialTimeouts& timeouts, unsigned int constant, void* buffer, DWORD size)
{
    timeouts.ReadTotalTimeoutConstant = constant;
    if (!applyTimeouts(handle, timeouts)) return -1;
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, size, &got, nullptr)) return -2;
    if (got > 0) return static_cast<int>(got);
    // Nothing before the timeout, or a line that has gone away (an adapter
    // unplugged; under Wine also the far end of a terminal that closed): the
    // port's state tells them apart, and a vanished port must not read as a
    // silent one, or a wait without limit would spin.
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle, &errors, &status)) return -2;
    return constant == 0 ? -2 : 0;
}

}  // namespace

int serialib::readSystemChar(char* pByte, unsigned int timeOut_ms)
{
    if (hSerial == -1) return -1;  // no port to apply the timeout to
    char byte = 0;
    const int got = timedRead(toHandle(hSerial), timeouts, timeOut_ms, &byte, 1);
    if (got == 1) *pByte = byte;
    return got;
}

int serialib::readSystemBytes(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms)
{
    if (hSerial == -1) return -1;
    if (maxNbBytes == 0) return 0;
    return timedRead(toHandle(hSerial), timeouts, timeOut_ms, buffer, maxNbBytes);
}

char serialib::flushSystemReceiver()
{
    if (hSerial == -1) return 0;
    return ::PurgeComm(toHandle(hSerial), PURGE_RXCLEAR) ? 1 : 0;
}

int serialib::systemAvailable()
{
    DWORD errors = 0;
    COMSTAT status{};
    if (hSerial == -1 || !::ClearCommError(toHandle(hSerial), &errors, &status)) return 0;
    return static_cast<int>(status.cbInQue);
}

namespace quillon::platform {
bool driveModemLine(int port, ModemLine line, bool raise)
{
    DWORD function = 0;
    switch (line) {
    case ModemLine::Dtr: function = raise ? SETDTR : CLRDTR; break;
    case ModemLine::Rts: function = raise ? SETRTS : CLRRTS; break;
    default: return false;
    }
    return port != -1 && ::EscapeCommFunction(toHandle(port), function) != 0;
}

bool modemLineUp(int port, ModemLine line)
{
    DWORD mask = 0;
    switch (line) {
    case ModemLine::Cts: mask = MS_CTS_ON; break;
    case ModemLine::Dsr: mask = MS_DSR_ON; break;
    case ModemLine::Dcd: mask = MS_RLSD_ON; break;
    case ModemLine::Ri: mask = MS_RING_ON; break;
    default: return false;
    }
    DWORD status = 0;
    if (port == -1 || !::GetCommModemStatus(toHandle(port), &status)) return false;
    return (status & mask) != 0;
}
}  // namespace quillon::platform
