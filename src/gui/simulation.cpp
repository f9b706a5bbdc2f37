#include "simulation.h"

#include <wx/utils.h>

#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "guisupport.h"
#include "hidsim.h"
#include "simboard.h"

namespace quillon::gui {

namespace {

struct Simulation {
    std::filesystem::path dir;
    std::vector<std::unique_ptr<sim::SimBoard>> boards;
    std::vector<std::string> links;
};

std::unique_ptr<Simulation>& simulation()
{
    static std::unique_ptr<Simulation> s;
    return s;
}

std::filesystem::path freshDir(std::error_code& ec)
{
    std::random_device rd;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir = base / ("quillon-simulate-" + std::to_string(rd() % 1000000));
        if (std::filesystem::create_directory(dir, ec))
            return dir;
        if (ec)
            return {};
    }
    ec = std::make_error_code(std::errc::file_exists);
    return {};
}

}  // namespace

bool StartSimulation(std::string& error)
{
    if (simulation())
        return true;
    auto s = std::make_unique<Simulation>();
    std::error_code ec;
    s->dir = freshDir(ec);
    if (ec) {
        error = "cannot create a directory for the simulated boards: " + ec.message();
        return false;
    }

    // The HID library reads this variable when it is first used, which is the
    // first device discovery, after this.
    const std::string hidstate = (s->dir / "hid-modules").string();
    if (!sim::writeHidState(hidstate, {{"QSIM2", 2, {}}, {"QSIM8", 8, {}}})) {
        error = "cannot write the simulated HID modules' state file " + hidstate;
        std::filesystem::remove_all(s->dir, ec);
        return false;
    }
    wxSetEnv("USB_RELAY_SIM", wxString::FromUTF8(hidstate));

    const std::pair<sim::BoardKind, int> kinds[] = {
        {sim::BoardKind::Alder, 8}, {sim::BoardKind::Birch, 8}, {sim::BoardKind::Dogwood, 16}};
    for (const auto& [kind, relays] : kinds) {
        sim::BoardConfig config;
        config.kind = kind;
        config.relays = relays;
        config.name = sim::defaultName(config);
        auto board = std::make_unique<sim::SimBoard>(config);
        // A readable name in the device list instead of /dev/pts/N.
        const std::filesystem::path link = s->dir / config.name;
        std::filesystem::create_symlink(board->devicePath(), link, ec);
        s->links.push_back(ec ? board->devicePath() : link.string());
        s->boards.push_back(std::move(board));
    }

    const std::vector<std::string> links = s->links;
    SetDeviceScanner([links] {
        ScanSources sources = defaultScanSources();
        sources.candidates.insert(sources.candidates.begin(), links.begin(), links.end());
        return scanBoard(sources);
    });
    SetSimulationNote("simulated boards");
    simulation() = std::move(s);
    return true;
}

void StopSimulation()
{
    std::unique_ptr<Simulation> s = std::move(simulation());
    if (!s)
        return;
    SetDeviceScanner({});
    s->boards.clear();
    std::error_code ec;
    std::filesystem::remove_all(s->dir, ec);
}

std::vector<std::string> SimulatedSerialPorts()
{
    return simulation() ? simulation()->links : std::vector<std::string>{};
}

}  // namespace quillon::gui
