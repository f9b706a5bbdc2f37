// The simulated backend: modules listed in a state file (simstate.h). Each
// module acts on the reports it receives the way a real one does, so the
// bookkeeping above runs unchanged, and every process sharing the file sees
// the same modules.
#include <charconv>

#include "backend.h"
#include "simstate.h"

namespace usbrelay {

namespace {

// A module's address is "<state file>#<index in the file>".
std::string simPath(const std::string& file, std::size_t index) {
    return file + "#" + std::to_string(index);
}

class SimModuleDevice final : public Module {
public:
    SimModuleDevice(std::string file, std::size_t index, std::string serial, std::string port)
        : file_(std::move(file)), index_(index), serial_(std::move(serial)), port_(std::move(port)) {}

    bool sendReport(const Report& report) override {
        const Command cmd = decodeCommand(report);
        if (cmd.kind == CommandKind::Unknown) return false;
        return updateSimState(file_, [&](std::vector<SimModule>& modules) {
            SimModule* m = find(modules);
            if (m == nullptr) return false;  // unplugged: the entry went away
            const auto all = static_cast<std::uint8_t>((1u << m->channels) - 1u);
            const bool inRange = cmd.channel >= 1 && cmd.channel <= m->channels;
            const auto bit = static_cast<std::uint8_t>(inRange ? 1u << (cmd.channel - 1) : 0u);
            switch (cmd.kind) {
            case CommandKind::ChannelOn: m->state = static_cast<std::uint8_t>(m->state | bit); break;
            case CommandKind::ChannelOff: m->state = static_cast<std::uint8_t>(m->state & ~bit); break;
            case CommandKind::AllOn: m->state = all; break;
            case CommandKind::AllOff: m->state = 0; break;
            case CommandKind::Unknown: return false;
            }
            return true;
        });
    }

    int readReport(Report& report) override {
        auto modules = readSimState(file_);
        if (!modules) return -1;
        const SimModule* m = find(*modules);
        if (m == nullptr) return -1;
        report = encodeStatus(m->serial, m->state);
        return static_cast<int>(report.size());
    }

private:
    // The entry this device was listed as. Its place in the file may now
    // hold another module (the file was rewritten, as a replug reorders real
    // modules): one of the same serial number but at another port is not it.
    bool isMine(const std::vector<SimModule>& modules) const {
        return index_ < modules.size() && modules[index_].serial == serial_ &&
               modules[index_].port == port_;
    }
    SimModule* find(std::vector<SimModule>& modules) const {
        return isMine(modules) ? &modules[index_] : nullptr;
    }
    const SimModule* find(const std::vector<SimModule>& modules) const {
        return isMine(modules) ? &modules[index_] : nullptr;
    }

    std::string file_;
    std::size_t index_;
    std::string serial_;
    std::string port_;
};

class SimBackend final : public Backend {
public:
    explicit SimBackend(std::string file) : file_(std::move(file)) {}

    // The file may appear later (a test writes it after loading the library).
    bool start() override { return true; }
    void stop() override {}

    std::vector<ModuleInfo> enumerate() override {
        std::vector<ModuleInfo> out;
        auto modules = readSimState(file_);
        if (!modules) return out;
        for (std::size_t i = 0; i < modules->size(); ++i) {
            const auto& m = (*modules)[i];
            out.push_back({m.serial, simPath(file_, i), m.channels, m.port});
        }
        return out;
    }

    std::unique_ptr<Module> open(const ModuleInfo& info) override {
        const std::string prefix = file_ + "#";
        if (info.path.compare(0, prefix.size(), prefix) != 0) return nullptr;
        std::size_t index = 0;
        const char* first = info.path.data() + prefix.size();
        const char* last = info.path.data() + info.path.size();
        auto [end, ec] = std::from_chars(first, last, index);
        if (ec != std::errc() || end != last || first == last) return nullptr;
        return std::make_unique<SimModuleDevice>(file_, index, info.serial, info.port);
    }

private:
    std::string file_;
};

}  // namespace

std::shared_ptr<Backend> makeSimBackend(const std::string& stateFile) {
    return std::make_shared<SimBackend>(stateFile);
}

}  // namespace usbrelay
