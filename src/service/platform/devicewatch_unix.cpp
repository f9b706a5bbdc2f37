#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../devicewatch.h"

namespace quillon::service {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The directories `path` passes through: its own, then each link's target's.
std::vector<fs::path> directoriesOf(const std::string& path)
{
    std::vector<fs::path> dirs;
    fs::path at = fs::absolute(path);
    for (int hop = 0; hop < 8; ++hop) {
        dirs.push_back(at.parent_path());
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) break;
        at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
    }
    return dirs;
}

class InotifyWatch : public DeviceWatch {
public:
    InotifyWatch(int inotifyFd, int stopFd) : fd(inotifyFd), stopper(stopFd)
    {
        reader = std::thread([this] { run(); });
    }
    ~InotifyWatch() override
    {
        const std::uint64_t one = 1;
        static_cast<void>(::write(stopper, &one, sizeof one));
        reader.join();
        ::close(fd);
        ::close(stopper);
    }
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    bool watch(const std::string& path, std::function<void()> changed) override
    {
        std::vector<int> descriptors;
        for (const auto& dir : directoriesOf(path)) {
            const int wd = inotify_add_watch(fd, dir.c_str(), kEntryEvents);
            if (wd < 0) return false;
            descriptors.push_back(wd);
        }
        std::lock_guard<std::mutex> guard(lock);
        const std::size_t index = handlers.size();
        handlers.push_back(std::move(changed));
        for (int wd : descriptors) byWatch[wd].insert(index);
        return true;
    }

private:
    void run()
    {
        alignas(inotify_event) std::array<char, 4096> buffer{};
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stopper, POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) continue;
            std::set<std::size_t> due;
            bool overflow = false;
            std::lock_guard<std::mutex> guard(lock);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if ((event->mask & IN_Q_OVERFLOW) != 0) overflow = true;
                const auto it = byWatch.find(event->wd);
                if (it != byWatch.end()) due.insert(it->second.begin(), it->second.end());
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // Events were lost: every board looks again.
            if (overflow)
                for (std::size_t i = 0; i < handlers.size(); ++i) due.insert(i);
            for (std::size_t i : due) handlers[i]();
        }
    }

    int fd;
    int stopper;
    std::mutex lock;
    std::vector<std::function<void()>> handlers;
    std::map<int, std::set<std::size_t>> byWatch;
    std::thread reader;
};

}  // namespace

std::unique_ptr<DeviceWatch> makeDeviceWatch()
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<InotifyWatch>(fd, stopFd);
}

}  // namespace quillon::service
