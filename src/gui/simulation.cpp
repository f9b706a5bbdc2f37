// `quillon --simulate`: a sim::Lab of three serial boards and two HID modules,
// owned by the application object for as long as the window runs.
#include "simulation.h"

#include <wx/app.h>
#include <wx/utils.h>

#include <memory>

#include "guisupport.h"
#include "lab.h"

namespace quillon::gui {

AppServices::AppServices() = default;
AppServices::~AppServices() = default;

bool StartSimulation(std::string& error)
{
    AppServices* services = Services();
    if (services == nullptr) {
        error = "the application keeps no simulated boards";
        return false;
    }
    if (services->lab)
        return true;
    auto lab = std::make_unique<sim::Lab>();
    if (!lab->makeDirectory(error))
        return false;

    // The HID library reads this variable when it is first used, which is the
    // first device discovery, after this.
    const std::string hidstate = lab->addHidModules({{"QSIM2", 2, {}}, {"QSIM8", 8, {}}});
    if (hidstate.empty()) {
        error = "cannot write the simulated HID modules' state file in " + lab->directory();
        return false;
    }
    wxSetEnv("USB_RELAY_SIM", wxString::FromUTF8(hidstate));

    try {
        for (const auto& [kind, relays] :
             {std::pair{sim::BoardKind::Alder, 8}, std::pair{sim::BoardKind::Birch, 8},
              std::pair{sim::BoardKind::Dogwood, 16}}) {
            sim::BoardConfig config;
            config.kind = kind;
            config.relays = relays;
            if (lab->addBoard(config, error) == nullptr)
                return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }

    const std::vector<std::string> links = lab->links();
    // Only the simulated boards: a real port one key away from them (the
    // machine's /dev/ttyS0) would be driven by a slip of the keyboard.
    services->scanner = [links] {
        ScanSources sources = defaultScanSources();
        sources.candidates = links;
        return scanBoard(sources);
    };
    services->lab = std::move(lab);
    return true;
}

void StopSimulation()
{
    AppServices* services = Services();
    if (services == nullptr || !services->lab)
        return;
    services->scanner = {};
    services->lab.reset();
}

std::vector<std::string> SimulatedSerialPorts()
{
    AppServices* services = Services();
    return services != nullptr && services->lab ? services->lab->links() : std::vector<std::string>{};
}

}  // namespace quillon::gui
