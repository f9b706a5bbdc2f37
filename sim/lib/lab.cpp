/*
 * Starts simulated boards and keeps each under a name, with links in a directory that is either
 * made here and deleted at the end, or handed in and left in place. names, published and started
 * run in parallel: index k means the same board in each, and replug swaps entry k in place. The
 * directory has to be set before terminal boards or HID modules are added, as their paths are
 * built from it.
 */
#include "lab.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "discovery.h"
#include "inprocessport.h"

namespace quillon {
std::string simulatedPortDir() { return userDeviceDir(); }
}  // namespace quillon

namespace quillon::sim {

namespace {

std::filesystem::path freshDir(std::error_code& ec)
{
    std::random_device rd;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir = base / ("quillon-simulate-" + std::to_string(rd() % 1000000));
        // false without an error means the directory already exists: draw another number, up to
        // 100 times. A draw of 4001234567 tries quillon-simulate-234567.
        if (std::filesystem::create_directory(dir, ec)) return dir;
        if (ec) return {};
    }
    ec = std::make_error_code(std::errc::file_exists);
    return {};
}

}  // namespace

Lab::~Lab()
{
    // Links first, while their targets still exist: a link is only removed
    // while it points at its own board.
    published.clear();
    started.clear();
    if (ownsDir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

bool Lab::makeDirectory(std::string& error)
{
    std::error_code ec;
    const auto made = freshDir(ec);
    if (ec) {
        error = "cannot create a directory for the simulated boards: " + ec.message();
        return false;
    }
    dir = made.string();
    ownsDir = true;
    return true;
}

void Lab::useDirectory(const std::string& existing)
{
    dir = existing;
    ownsDir = false;
}

SimBoard* Lab::addBoard(const BoardConfig& config, std::string& error)
{
    auto board = std::make_unique<SimBoard>(config);
    if (config.line == Line::InProcess) {
        // Its "sim:" name is already readable, and unique in the process.
        names.push_back(board->devicePath().substr(kInProcessPrefix.size()));
        // An empty link, so that index k still matches across the lists.
        published.emplace_back();
        started.push_back(std::move(board));
        return started.back().get();
    }
    DeviceLink link = DeviceLink::publish(dir, board->name(), board->devicePath(), &error);
    if (!link.valid()) return nullptr;
    // The link's own file name, not board->name(): a second alder-8 may have become alder-8-2, and
    // replug has to ask for that name.
    names.push_back(std::filesystem::path(link.path()).filename().string());
    published.push_back(std::move(link));
    started.push_back(std::move(board));
    return started.back().get();
}

SimBoard* Lab::replug(std::size_t k, std::string& error)
{
    SimBoard& old = *started.at(k);
    // The old link goes first: while its lock is held, publish would pass over the name and try
    // the next one.
    published.at(k).remove();
    old.unplug();
    if (old.config().line == Line::InProcess) {
        // Under the name it had: the old line's name is free since the unplug.
        BoardConfig same = old.config();
        same.name = names.at(k);
        started[k] = std::make_unique<SimBoard>(same);
        return started[k].get();
    }
    auto board = std::make_unique<SimBoard>(old.config());
    DeviceLink link = DeviceLink::publish(dir, names.at(k), board->devicePath(), &error);
    // On failure entry k keeps the old board, already unplugged and without a link.
    if (!link.valid()) return nullptr;
    published[k] = std::move(link);
    started[k] = std::move(board);
    return started[k].get();
}

std::string Lab::addHidModules(const std::vector<HidModule>& modules)
{
    const std::string path = (std::filesystem::path(dir) / "hid-modules").string();
    // An empty string reports failure, such as a module with more states than channels.
    return writeHidState(path, modules) ? path : std::string();
}

std::vector<std::string> Lab::links() const
{
    std::vector<std::string> out;
    for (std::size_t k = 0; k < published.size(); ++k)
        out.push_back(started[k]->config().line == Line::InProcess ? started[k]->devicePath() : published[k].path());
    return out;
}

}  // namespace quillon::sim
