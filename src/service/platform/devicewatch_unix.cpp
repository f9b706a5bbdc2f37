#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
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

// The entries `path` passes through, as (directory, name): its own, then
// each link's target's. Where a directory is not there yet (no adapter
// plugged in: no /dev/serial/by-id), the first one that is stands for it,
// with the name of the one to come.
std::vector<std::pair<fs::path, std::string>> entriesOf(const std::string& path)
{
    std::vector<std::pair<fs::path, std::string>> entries;
    fs::path at = fs::absolute(path).lexically_normal();
    for (int hop = 0; hop < 8; ++hop) {
        fs::path dir = at.parent_path();
        std::string name = at.filename().string();
        std::error_code ec;
        while (dir.has_relative_path() && !fs::is_directory(dir, ec)) {
            name = dir.filename().string();
            dir = dir.parent_path();
        }
        entries.emplace_back(dir, name);
        if (dir != at.parent_path()) break;
        if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) break;
        at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
    }
    return entries;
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
        std::lock_guard<std::mutex> guard(lock);
        Watched w{path, std::move(changed), {}};
        if (!resolve(w)) return false;
        watched.push_back(std::move(w));
        return true;
    }

private:
    struct Watched {
        std::string path;
        std::function<void()> changed;
        std::set<std::pair<int, std::string>> entries;  // (watch descriptor, name)
    };

    // The entries of w's path now: a link that was made again may lead
    // elsewhere (a replugged adapter, a new pseudo-terminal).
    bool resolve(Watched& w)
    {
        std::set<std::pair<int, std::string>> entries;
        for (const auto& [dir, name] : entriesOf(w.path)) {
            const int wd = inotify_add_watch(fd, dir.c_str(), kEntryEvents);
            if (wd < 0) return false;
            entries.emplace(wd, name);
        }
        w.entries = std::move(entries);
        return true;
    }

    // Whether an event on (wd, name) concerns w; a directory's own event
    // (no name: it went, or events were lost) concerns all beneath it.
    static bool concerns(const Watched& w, int wd, const std::string& name)
    {
        for (const auto& [entryWd, entryName] : w.entries)
            if (entryWd == wd && (name.empty() || name == entryName)) return true;
        return false;
    }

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
            std::lock_guard<std::mutex> guard(lock);
            std::set<std::size_t> due;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Events were lost: every board looks again.
                const bool all = (event->mask & IN_Q_OVERFLOW) != 0;
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                for (std::size_t i = 0; i < watched.size(); ++i)
                    if (all || concerns(watched[i], event->wd, name)) due.insert(i);
            }
            for (std::size_t i : due) {
                static_cast<void>(resolve(watched[i]));
                watched[i].changed();
            }
        }
    }

    int fd;
    int stopper;
    std::mutex lock;
    std::vector<Watched> watched;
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
