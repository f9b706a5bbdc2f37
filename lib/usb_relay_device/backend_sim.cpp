// The simulated backend: modules listed in a state file (simstate.h). Each
// module acts on the reports it receives the way a real one does, so the
// bookkeeping above runs unchanged, and every process sharing the file sees
// the same modules.
#include <algorithm>
#include <charconv>

#include "backend.h"
#include "simstate.h"

namespace usbrelay {

namespace {

// A module's address is "<state file>#<index in the file>".
std::string simPath(const std::string& file, std::size_t index) {
    return file + "#" + std::to_string(index);
}

// What tells one entry of the file from another: entries of one serial
// number stand apart by their port.
struct Identity {
    std::string serial;
    std::string port;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const SimModule& m) { return {m.serial, m.port}; }

class SimModuleDevice final : public Module {
public:
    // `before`: the entries listed ahead of this one when it was opened.
    SimModuleDevice(std::string file, Identity me, std::vector<Identity> before)
        : file_(std::move(file)), me_(std::move(me)), before_(std::move(before)) {}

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
    // The entry this device was opened on, wherever the file now has it. A
    // module pulled out takes its entry with it and the ones after it move
    // up: they are still themselves, as real modules keep their device
    // nodes when another is unplugged. So the entries ahead of this one may
    // only have thinned out, in their order; an entry of another identity
    // ahead of it (one plugged in, or a reordering, which is how a replug
    // reorders real modules) means this module was replugged, and its
    // device is gone: a twin now standing where it stood is not it. Two
    // entries alike in serial and port are told apart by their order alone.
    SimModule* find(std::vector<SimModule>& modules) {
        std::size_t ahead = 0;  // in before_
        for (std::size_t i = 0; i < modules.size(); ++i) {
            const Identity id = identityOf(modules[i]);
            const auto passed = std::find(before_.begin() + static_cast<std::ptrdiff_t>(ahead), before_.end(), id);
            if (passed != before_.end()) {
                ahead = static_cast<std::size_t>(passed - before_.begin()) + 1;
                continue;
            }
            if (id != me_) return nullptr;
            before_.clear();
            for (std::size_t k = 0; k < i; ++k) before_.push_back(identityOf(modules[k]));
            return &modules[i];
        }
        return nullptr;
    }

    std::string file_;
    Identity me_;
    std::vector<Identity> before_;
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
        // The listing's place must still hold the module listed there.
        const auto modules = readSimState(file_);
        const Identity me{info.serial, info.port};
        if (!modules || index >= modules->size() || identityOf((*modules)[index]) != me) return nullptr;
        std::vector<Identity> before;
        for (std::size_t k = 0; k < index; ++k) before.push_back(identityOf((*modules)[k]));
        return std::make_unique<SimModuleDevice>(file_, me, std::move(before));
    }

private:
    std::string file_;
};

}  // namespace

std::shared_ptr<Backend> makeSimBackend(const std::string& stateFile) {
    return std::make_shared<SimBackend>(stateFile);
}

}  // namespace usbrelay
