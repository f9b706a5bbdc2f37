// Runs a program to its end and collects what it wrote: the tests of latchctl
// and of the state file shared between processes use real processes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hidtest {

struct ProcessResult {
    int exitCode = -1;   // -1 when it did not exit normally
    std::string out;     // stdout and stderr together
};

// `env` entries ("NAME=value") replace or add to this process's environment.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts a program without waiting; waitProcess collects it.
int startProcess(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env = {});
int waitProcess(int pid);

// A fresh private directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace hidtest
