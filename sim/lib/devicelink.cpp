// Readable names for simulated boards: symlinks to their pseudo-terminals in
// the per-user directory that device discovery lists beside real ports.
#include <filesystem>
#include <system_error>

#include "simboard.h"

namespace fs = std::filesystem;

namespace quillon::sim {

DeviceLink::~DeviceLink() { remove(); }

DeviceLink::DeviceLink(DeviceLink&& other) noexcept
    : linkPath(std::move(other.linkPath)), linkTarget(std::move(other.linkTarget)), alive(std::move(other.alive))
{
    other.linkPath.clear();
    other.linkTarget.clear();
}

DeviceLink& DeviceLink::operator=(DeviceLink&& other) noexcept
{
    if (this != &other) {
        remove();
        linkPath = std::move(other.linkPath);
        linkTarget = std::move(other.linkTarget);
        alive = std::move(other.alive);
        other.linkPath.clear();
        other.linkTarget.clear();
    }
    return *this;
}

DeviceLink DeviceLink::publish(const std::string& dir, const std::string& name, const std::string& target,
                               std::string* error)
{
    DeviceLink link;
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos) {
        if (error) *error = "no directory or no valid name for the link";
        return link;
    }
    std::error_code ec;
    for (int attempt = 1; attempt <= 99; ++attempt) {
        const fs::path path = fs::path(dir) / (attempt == 1 ? name : name + "-" + std::to_string(attempt));
        const fs::file_status status = fs::symlink_status(path, ec);
        if (fs::exists(status)) {
            // A link left behind by a simulator that died has a free lock
            // (or, unmarked, points nowhere now): take its name over. A live
            // one belongs to a running simulator.
            if (!fs::is_symlink(status)) continue;
            const LinkState state = deviceLinkState(path.string());
            if (state == LinkState::Alive) continue;
            if (state == LinkState::Unmarked && fs::exists(path, ec)) continue;
        }
        // The lock first: whoever holds it owns the name, so two simulators
        // starting at once cannot both take it.
        LivenessLock lock = LivenessLock::take(path.string());
        if (!lock.held()) continue;
        if (fs::exists(status)) fs::remove(path, ec);
        fs::create_symlink(target, path, ec);
        if (!ec) {
            link.linkPath = path.string();
            link.linkTarget = target;
            link.alive = std::move(lock);
            return link;
        }
        if (ec != std::errc::file_exists) break;
    }
    if (error) *error = ec ? ec.message() : "every name is taken";
    return link;
}

void DeviceLink::remove()
{
    if (linkPath.empty()) return;
    std::error_code ec;
    // Only our own link: another simulator may have taken the name since.
    if (fs::is_symlink(fs::symlink_status(linkPath, ec)) && fs::read_symlink(linkPath, ec).string() == linkTarget) {
        fs::remove(linkPath, ec);
    }
    // After the link: a link without its lock would look dead, not gone.
    alive.release();
    linkPath.clear();
    linkTarget.clear();
}

}  // namespace quillon::sim
