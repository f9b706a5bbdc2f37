// Fault specifications for the simulator's command line and control channel.
#include "simfaults.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace quillon::sim {

namespace {

// A whole non-negative number, decimal or 0x hexadecimal, up to `max`.
std::optional<long> number(const std::string& text, long max)
{
    int base = 10;
    std::string digits = text;
    // "0x1F" loses its prefix and "1F" is read in base 16 as 31. A bare "0x" is too short for this
    // branch, stays decimal, and is refused below because reading stops at the 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    long value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    // from_chars skips no blanks and stops at the first foreign character, so `ptr != end` is what
    // turns down "12ms". It does accept a minus sign, hence the test for negative values. A number
    // too large for long arrives as an error in `ec`.
    if (digits.empty() || ec != std::errc() || ptr != end || value < 0 || value > max) return std::nullopt;
    return value;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline reports no empty part after a final separator, so it is added by hand: "a,b," gives
    // "a", "b" and "". The trailing comma of a board spec is thus refused as an unknown fault
    // instead of being overlooked.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

constexpr long kMaxMs = 3'600'000;     // an hour
constexpr long kMaxBytes = 1L << 30;

}  // namespace

// Works on local copies and assigns `config` and `plan` together at the end, so a refused spec
// leaves both as the caller had them. `why` is written only on failure.
bool parseBoardSpec(const std::string& text, BoardConfig& config, FaultPlan& plan, std::string& why)
{
    const std::vector<std::string> parts = split(text, ',');
    BoardConfig parsed;
    if (parts.empty() || !parseBoardName(parts[0], parsed)) {
        why = "unknown board '" + (parts.empty() ? text : parts[0]) +
              "' (alder-2, alder-4, alder-8, birch-1 to birch-16, dogwood-16)";
        return false;
    }
    FaultPlan faults;
    for (std::size_t k = 1; k < parts.size(); ++k) {
        const auto eq = parts[k].find('=');
        const std::string key = parts[k].substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : parts[k].substr(eq + 1);
        // Tells "garbage" from "garbage=": both have an empty value, but the second promises a
        // number and is refused when number() finds no digits.
        const bool hasValue = eq != std::string::npos;
        std::optional<long> n;
        // silent, stalled, late and garbage share one field, so the last one given wins:
        // "silent,late=300" ends as Late with 300 ms. The two unplug limits have fields of their
        // own and combine with any of them.
        if (key == "silent" && !hasValue) {
            faults.fault = Fault::Silent;
        } else if (key == "stalled" && !hasValue) {
            faults.fault = Fault::Stalled;
        } else if (key == "late" && hasValue && (n = number(value, kMaxMs))) {
            faults.fault = Fault::Late;
            faults.lateDelay = std::chrono::milliseconds(*n);
        } else if (key == "garbage" && (!hasValue || (n = number(value, 0xFF)))) {
            faults.fault = Fault::Garbage;
            // The byte belongs to the board's configuration, not to the plan, so applyFaults has
            // nothing to do for it. Plain "garbage" leaves `n` empty and gives byte 0.
            parsed.garbageByte = static_cast<std::uint8_t>(n.value_or(0));
        } else if (key == "unplug-after" && hasValue && (n = number(value, kMaxBytes)) && *n > 0) {
            faults.unplugAfterBytes = static_cast<std::size_t>(*n);
        } else if (key == "unplug" && hasValue && (n = number(value, kMaxMs / 1000))) {
            faults.unplugAfterTime = std::chrono::seconds(*n);
        } else {
            why = "unknown fault '" + parts[k] + "' of " + parts[0] +
                  " (silent, stalled, late=MS, garbage[=BYTE], unplug-after=BYTES, unplug=SECONDS)";
            return false;
        }
    }
    config = parsed;
    plan = faults;
    return true;
}

// Leaves unplugAfterTime alone: the simulator's main loop compares it with the time since the
// boards were published and pulls the plug itself.
void applyFaults(SimBoard& board, const FaultPlan& plan)
{
    board.setFault(plan.fault, plan.lateDelay);
    if (plan.unplugAfterBytes) board.unplugAfter(*plan.unplugAfterBytes);
}

std::optional<ControlCommand> parseControlLine(const std::string& line, std::string& why)
{
    std::istringstream in(line);
    // Words the line lacks stay empty, and a fourth word lands in `extra`, so the shape of the
    // command can be judged before its verb.
    std::string verb, name, value, extra;
    in >> verb >> name >> value >> extra;
    ControlCommand command;
    command.board = name;
    const bool needsValue = verb == "late" || verb == "unplug-after";
    std::optional<long> n;
    // Equal flags mean a mismatch: "late alder-8" needs a value and has none (true, true), "silent
    // alder-8 5" has one it does not need (false, false). An unknown verb followed by one name
    // passes here and is refused at the end of the chain.
    if (name.empty() || !extra.empty() || needsValue == value.empty()) {
        why = "expected: unplug|replug|silent|stall|garbage|normal NAME, late NAME MS or unplug-after NAME BYTES";
        return std::nullopt;
    }
    if (verb == "unplug") {
        command.action = ControlCommand::Action::Unplug;
    } else if (verb == "replug") {
        command.action = ControlCommand::Action::Replug;
    } else if (verb == "silent") {
        command.action = ControlCommand::Action::Silent;
    } else if (verb == "stall") {
        command.action = ControlCommand::Action::Stall;
    } else if (verb == "garbage") {
        command.action = ControlCommand::Action::Garbage;
    } else if (verb == "normal") {
        command.action = ControlCommand::Action::Normal;
    } else if (verb == "late" && (n = number(value, kMaxMs))) {
        command.action = ControlCommand::Action::Late;
        command.value = *n;
    } else if (verb == "unplug-after" && (n = number(value, kMaxBytes)) && *n > 0) {
        command.action = ControlCommand::Action::UnplugAfter;
        command.value = *n;
    } else {
        why = "unknown command '" + line + "'";
        return std::nullopt;
    }
    return command;
}

void applyControl(SimBoard& board, const ControlCommand& command)
{
    using Action = ControlCommand::Action;
    switch (command.action) {
    case Action::Unplug: board.unplug(); break;
    case Action::Silent: board.setFault(Fault::Silent); break;
    case Action::Late: board.setFault(Fault::Late, std::chrono::milliseconds(command.value)); break;
    case Action::Stall: board.setFault(Fault::Stalled); break;
    case Action::Garbage: board.setFault(Fault::Garbage); break;
    case Action::Normal: board.setFault(Fault::None); break;
    case Action::UnplugAfter: board.unplugAfter(static_cast<std::size_t>(command.value)); break;
    // Replugging needs a new board object in place of this one, which only the owner of the boards
    // can provide; the main loop handles it before calling here.
    case Action::Replug: break;
    }
}

}  // namespace quillon::sim
