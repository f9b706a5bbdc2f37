// Test-only preload library: one fake hidraw node for the real
// libhidapi-hidraw. open() of the path in FAKE_HIDRAW_PATH gives a descriptor
// (a memfd, nothing on disk); the ioctls hidapi makes on it are answered the
// way the kernel's hidraw driver answers them for a USB HID relay module: a
// report descriptor of one 8-byte feature report without report IDs, vendor
// 16c0 product 05df, and feature reports through HIDIOCSFEATURE /
// HIDIOCGFEATURE, whose first byte is the report number (0 here).
//
// Everything that reaches the "device" is logged as it arrived, report-number
// byte included; the module acts on it (its state byte) like a real one.
// The test reads the log through fakehidraw_take_log (found with dlsym).
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Usage page 0xFF00, one application collection holding one feature report
// of eight 8-bit fields, and no Report ID item: reports are unnumbered.
const unsigned char kDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x00,        //   Usage (0)
    0xB2, 0x02, 0x01,  //   Feature (Data, Variable, Absolute, Buffered Bytes)
    0xC0,              // End Collection
};

struct Fake {
    std::mutex lock;
    int fd = -1;
    std::string log;         // one line per report: "S 00 FF 03 ..." or "G 00 ..."
    std::uint8_t state = 0;  // bit n = channel n+1
    bool failNext = false;
};

Fake& fake() {
    static Fake* f = new Fake;
    return *f;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool isFakePath(const char* path) {
    const char* want = std::getenv("FAKE_HIDRAW_PATH");
    return path != nullptr && want != nullptr && *want != '\0' && std::strcmp(path, want) == 0;
}

bool isFakeFd(int fd) {
    std::lock_guard<std::mutex> guard(fake().lock);
    return fd >= 0 && fd == fake().fd;
}

void logReport(char kind, const unsigned char* bytes, std::size_t size) {
    std::string& log = fake().log;
    log += kind;
    char hex[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        log += hex;
    }
    log += '\n';
}

// The module: data bytes after the report number.
void act(const unsigned char* data) {
    std::uint8_t& state = fake().state;
    const unsigned bit = data[1] >= 1 && data[1] <= 8 ? 1u << (data[1] - 1) : 0u;
    switch (data[0]) {
    case 0xFF: state = static_cast<std::uint8_t>(state | bit); break;
    case 0xFD: state = static_cast<std::uint8_t>(state & ~bit); break;
    case 0xFE: state = 0xFF; break;
    case 0xFC: state = 0x00; break;
    default: break;
    }
}

int fakeIoctl(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> guard(fake().lock);
    const unsigned nr = _IOC_NR(request);
    const unsigned size = _IOC_SIZE(request);
    if (_IOC_TYPE(request) != 'H') {
        errno = ENOTTY;
        return -1;
    }
    switch (nr) {
    case _IOC_NR(HIDIOCGRDESCSIZE):
        *static_cast<int*>(arg) = sizeof kDescriptor;
        return 0;
    case _IOC_NR(HIDIOCGRDESC): {
        auto* d = static_cast<hidraw_report_descriptor*>(arg);
        if (d->size > sizeof kDescriptor) d->size = sizeof kDescriptor;
        std::memcpy(d->value, kDescriptor, d->size);
        return 0;
    }
    case _IOC_NR(HIDIOCGRAWINFO): {
        auto* info = static_cast<hidraw_devinfo*>(arg);
        info->bustype = 3;  // BUS_USB
        info->vendor = static_cast<__s16>(0x16c0);
        info->product = static_cast<__s16>(0x05df);
        return 0;
    }
    case _IOC_NR(HIDIOCGRAWNAME(0)): case _IOC_NR(HIDIOCGRAWPHYS(0)): case _IOC_NR(HIDIOCGRAWUNIQ(0)): {
        const char* text = nr == _IOC_NR(HIDIOCGRAWNAME(0)) ? "www.dcttech.com USBRelay8" : "";
        std::snprintf(static_cast<char*>(arg), size, "%s", text);
        return static_cast<int>(std::strlen(text) + 1 < size ? std::strlen(text) + 1 : size);
    }
    case _IOC_NR(HIDIOCSFEATURE(0)): {
        const auto* bytes = static_cast<const unsigned char*>(arg);
        logReport('S', bytes, size);
        if (fake().failNext) {
            fake().failNext = false;
            errno = EPIPE;  // what a stalled control transfer gives
            return -1;
        }
        // Report 0 and eight data bytes, or the device does not take it.
        if (size != 9 || bytes[0] != 0) {
            errno = EINVAL;
            return -1;
        }
        act(bytes + 1);
        return static_cast<int>(size);
    }
    case _IOC_NR(HIDIOCGFEATURE(0)): {
        auto* bytes = static_cast<unsigned char*>(arg);
        logReport('G', bytes, size);
        if (size < 9 || bytes[0] != 0) {
            errno = EINVAL;
            return -1;
        }
        const char* serial = std::getenv("FAKE_HIDRAW_SERIAL");
        std::memset(bytes + 1, 0, 8);
        for (int i = 0; i < 5 && serial != nullptr && serial[i] != '\0'; ++i) bytes[1 + i] = static_cast<unsigned char>(serial[i]);
        bytes[8] = fake().state;
        return 9;  // the report number and its eight bytes, as hidraw counts
    }
    default:
        std::fprintf(stderr, "fakehidraw: unanswered ioctl 0x%lx\n", request);
        errno = EINVAL;
        return -1;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (isFakePath(path)) {
        const int fd = ::memfd_create("fakehidraw", MFD_CLOEXEC);
        std::lock_guard<std::mutex> guard(fake().lock);
        fake().fd = fd;
        return fd;
    }
    return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (isFakeFd(fd)) return fakeIoctl(request, arg);
    return real<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, arg);
}

__attribute__((visibility("default"))) int close(int fd) {
    {
        std::lock_guard<std::mutex> guard(fake().lock);
        if (fd >= 0 && fd == fake().fd) fake().fd = -1;
    }
    return real<int (*)(int)>("close")(fd);
}

// For the test: what reached the device since the last call, and the
// module's state byte.
__attribute__((visibility("default"))) void fakehidraw_take_log(char* out, std::size_t size, unsigned* state) {
    std::lock_guard<std::mutex> guard(fake().lock);
    std::snprintf(out, size, "%s", fake().log.c_str());
    fake().log.clear();
    *state = fake().state;
}

// For the test: the next set-feature report fails as a stalled transfer.
__attribute__((visibility("default"))) void fakehidraw_fail_next() {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().failNext = true;
}

}  // extern "C"
