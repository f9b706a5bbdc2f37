#include "boardlink.h"

#include <filesystem>

#include "discovery.h"
#include "serialrelay.h"

namespace quillon::service {

namespace {

constexpr std::size_t kStateSize = 16;

class DriverLink : public BoardLink {
public:
    DriverLink(BenchBoard b, int n) : bench(std::move(b)), number(n) {}
    ~DriverLink() override { DriverLink::close(); }

    bool connect(std::string& why) override
    {
        close();
        std::unique_ptr<Serialrelay> board;
        if (bench.type == CEDARBOARD) {
            pusb_relay_device_info_t module = findModule();
            if (module == nullptr) {
                why = "no HID relay module with serial number " + bench.serial;
                return false;
            }
            board = std::make_unique<Serialrelay>(number, CEDARBOARD, module);
        } else {
            // A serial port opens like any file: only a character device is
            // ever written with board frames.
            std::error_code ec;
            const auto status = std::filesystem::status(bench.device, ec);
            if (status.type() == std::filesystem::file_type::not_found || ec) {
                why = "no device " + bench.device;
                return false;
            }
            if (status.type() != std::filesystem::file_type::character) {
                why = bench.device + " is not a serial device";
                return false;
            }
            board = std::make_unique<Serialrelay>(number, bench.type, bench.device, bench.relays);
        }
        if (board->openCom() != 1) {
            why = "cannot open " + where() + " (in use by another program, or no permission)";
            return false;
        }
        if (board->initBoard() != 1 || board->getRelayNumber() < 1) {
            board->closeCom();
            why = std::string("no ") + boardTypeName(bench.type) + " answers on " + where();
            if (bench.type == ALDERBOARD) why += " (a started ALDER-BOARD answers again only after a power cycle)";
            return false;
        }
        if (bench.relays != 0 && board->getRelayNumber() != bench.relays) {
            why = "the board on " + where() + " has " + std::to_string(board->getRelayNumber()) + " relays, not " +
                  std::to_string(bench.relays);
            board->closeCom();
            return false;
        }
        count = board->getRelayNumber();
        live = std::move(board);
        return true;
    }

    bool write(const std::vector<int>& relays) override
    {
        if (!live) return false;
        std::vector<int> state(kStateSize, 0);
        std::copy_n(relays.begin(), std::min(relays.size(), kStateSize), state.begin());
        return live->setState(std::move(state)) == 1;
    }

    void close() override
    {
        if (live) live->closeCom();
        live.reset();
    }

    bool present() override
    {
        if (bench.type == CEDARBOARD) return true;  // found again only by enumeration
        std::error_code ec;
        return std::filesystem::exists(bench.device, ec);
    }

    int relayCount() const override { return count; }
    Serialrelay* driver() override { return live.get(); }

private:
    std::string where() const { return bench.type == CEDARBOARD ? "HID module " + bench.serial : bench.device; }

    pusb_relay_device_info_t findModule() const
    {
        quillon::ScanSources sources = quillon::defaultScanSources();
        sources.candidates.clear();  // modules only: no serial port is probed
        const onlinedev found = quillon::scanBoard(sources);
        for (std::size_t i = 0; i < found.usbdevice.size(); ++i) {
            pusb_relay_device_info_t module = found.cedarptr[i];
            if (module != nullptr && module->serial_number != nullptr && bench.serial == module->serial_number)
                return module;
        }
        return nullptr;
    }

    BenchBoard bench;
    int number;
    int count = 0;
    std::unique_ptr<Serialrelay> live;
};

}  // namespace

std::unique_ptr<BoardLink> makeBoardLink(const BenchBoard& board, int number)
{
    return std::make_unique<DriverLink>(board, number);
}

}  // namespace quillon::service
