// Relay programs read as the YAML parser streams them: the checks and the
// records of a load without the document's tree, which takes about a hundred
// times the file's size. The reader keeps, per item, only the keys the checks
// look at, and gives the message a walk of the tree would: the first failing
// test in the checks' order, wherever it sits in the file.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter.h"

namespace quillon::detail {

struct StreamedProgram {
    enum class Outcome {
        Loaded,
        Invalid,       // `message` is the validation message
        LibraryFault,  // "Fail to load": a key looked up in a plain scalar, a relay count or loop flag that does not convert
    };
    Outcome outcome = Outcome::Loaded;
    std::string message;
    std::vector<config> configs;
    std::vector<boardprogram> programs;
};

// Reads the first document of the text `input` hands its callback as a
// stream. A document whose aliases make a cycle (an alias to a node still
// open) is read a second time, `input` called again, its events recorded
// whole before they are checked. The library's own faults (syntax, an
// unreadable input) leave as its exceptions.
StreamedProgram streamProgram(const std::function<void(const std::function<void(std::istream&)>&)>& input);

// k1 to k16: the relay number, 0 for any other text.
std::int32_t relayNumber(std::string_view text);
// What the library's 32-bit conversion makes of `text`; false when it is no
// integer to it.
bool toInt32(std::string_view text, std::int32_t& value);

// The validation messages.
namespace message {
inline constexpr const char* kConfigSection = "Error: 'config' section is missing or is not a sequence.";
inline constexpr const char* kProgramSection = "Error: 'program' section is missing or is not a sequence.";
inline constexpr const char* kConfigBoard = "Error: Each 'config' item must have a 'board' key of string type.";
inline constexpr const char* kConfigRelays = "Error: Each 'config' item must have a 'relaynumber' key of int type.";
inline constexpr const char* kConfigTimebase = "Error: Each 'config' item must have a 'timebase' key of string type.";
inline constexpr const char* kTimebaseValue = "Error: 'timebase' must be either 'ms' or 's'. Found: ";
inline constexpr const char* kConfigLoop = "Error: Each 'config' item must have a 'loop' key of bool type.";
inline constexpr const char* kProgramBoard = "Error: Each 'program' item must have a 'board' key of string type.";
inline constexpr const char* kInstructions =
    "Error: Each 'program' item must have an 'instructions' key of sequence type.";
inline constexpr const char* kInst = "Error: Each instruction must have an 'inst' key of string type.";
inline constexpr const char* kDelayKey = "Error: 'time' instructions must have a 'delay' key of int type.";
inline constexpr const char* kDelayInt = "Error: 'delay' must be an integer for 'time' instruction.";
inline constexpr const char* kMaskKey =
    "Error: 'mask' instructions must have a 'commandarray' key of sequence type.";
inline constexpr const char* kMaskType = "Error: All elements in 'commandarray' must be of int type.";
inline constexpr const char* kMaskInt = "Error: All elements in 'commandarray' must be integers.";
inline constexpr const char* kUnknown = "Error: Unknown instruction type: ";
inline std::string stateKey(const std::string& v) { return "Error: '" + v + "' instructions must have a 'state' key of int type."; }
inline std::string stateInt(const std::string& v) { return "Error: 'state' must be an integer for '" + v + "' instruction."; }
}  // namespace message

}  // namespace quillon::detail
