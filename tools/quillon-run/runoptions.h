// quillon-run's command line: its options, exit codes and messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "boardspec.h"

namespace quillonrun {

constexpr int kExitOk = 0;
constexpr int kExitInstructionFailed = 1;
constexpr int kExitSetup = 2;

struct Options {
    std::string file;
    std::vector<BoardSpec> boards;
    std::string benchFile;
    std::vector<std::string> maps;  // --map ID=BENCHNAME
    std::optional<quillon::Bench> bench;
    bool list = false;
    bool json = false;
    std::string devRoot = "/dev";  // where --list looks for serial devices
    std::string sysRoot = "/sys";  // and what their drivers say of them
    bool check = false;
    bool trace = false;
    bool allOff = false;
    bool reinitialise = false;  // query ALDER-BOARDs even when the record holds them
    double duration = 0;  // seconds; 0: until the programs end
    unsigned long maxFailures = 10;  // failed instructions in a row that stop a board's program
};

// Says `message` on standard error, prefixed and on one line; kExitSetup.
int fail(const std::string& message);

// Parses the command line into `options` (and loads its bench file); an exit
// code when there is nothing more to do (help, version, a usage error).
std::optional<int> parseOptions(int argc, char** argv, Options& options);

}  // namespace quillonrun
