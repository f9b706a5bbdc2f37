// A simulated board on a line inside this process.
#include <system_error>

#include "inprocessport.h"
#include "wire.h"

namespace quillon::sim::detail {

namespace {

// Hands each call of the Wire interface to an InProcessLine and keeps no state besides its share
// of that line. Pacing is the line's work too, so there is no queue or clock here as in PacedWire.
class InProcessWire final : public Wire {
public:
    explicit InProcessWire(std::shared_ptr<InProcessLine> published) : line(std::move(published)) {}
    // The name goes with the board, as a terminal goes with its master.
    ~InProcessWire() override { line->unplug(); }
    InProcessWire(const InProcessWire&) = delete;
    InProcessWire& operator=(const InProcessWire&) = delete;

    std::string devicePath() const override { return line->name(); }
    Wait wait(int timeoutMs) override
    {
        switch (line->boardWait(timeoutMs)) {
        case InProcessLine::Wait::Readable: return Wait::Readable;
        case InProcessLine::Wait::Woken: return Wait::Woken;
        case InProcessLine::Wait::Timeout: return Wait::Timeout;
        // Leaves the switch for the return below, which also covers a value outside the
        // enumeration.
        case InProcessLine::Wait::Gone: break;
        }
        return Wait::Gone;
    }
    long read(std::uint8_t* buffer, std::size_t size, std::chrono::steady_clock::time_point* arrivals) override
    {
        // -1 tells the caller that the line is gone, which a count of 0 bytes could not.
        if (!line->plugged()) return -1;
        return static_cast<long>(line->boardRead(buffer, size, arrivals));
    }
    bool write(const std::uint8_t* bytes, std::size_t size) override { return line->boardWrite(bytes, size); }
    std::size_t pending() override { return line->boardPending(); }
    void takeInput(bool take) override { line->takeInput(take); }
    void wake() override { line->wake(); }
    void drainWake() override { line->drainWake(); }
    // The destructor calls the line's unplug() as well, so it runs twice for a board unplugged
    // earlier.
    void unplug() override { line->unplug(); }

private:
    std::shared_ptr<InProcessLine> line;
};

}  // namespace

std::unique_ptr<Wire> openInProcessWire(const std::string& name, std::chrono::nanoseconds perByte)
{
    auto line = publishInProcessLine(name);
    // A null line ends here as an exception, so a returned wire has a line to call.
    if (!line)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "no in-process line can be published as \"" + name + "\"");
    line->pace(perByte);
    return std::make_unique<InProcessWire>(std::move(line));
}

}  // namespace quillon::sim::detail
