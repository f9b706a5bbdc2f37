// Other programs as the tests and benchmarks run them: to their end with their
// output collected, or in the background with their output in a file.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Env = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
    int exitCode = -1;   // -1 when it did not exit normally
    std::string out;     // stdout and stderr together
};

// `env` entries replace or add to this process's environment. A program
// name without a slash is looked up in PATH.
ProcessResult runProcess(const std::vector<std::string>& argv, const Env& env = {});

// Starts a program without waiting; waitProcess collects it.
int startProcess(const std::vector<std::string>& argv, const Env& env = {});
int waitProcess(int pid);

// A program in the background, its stdout and stderr in one file. Killed on
// destruction if it is still running, so a failed assertion leaves no
// process behind.
class Child {
public:
    enum class Output { Truncate, Append };
    Child(const std::vector<std::string>& argv, const std::string& outputFile, Output mode = Output::Truncate,
          const Env& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // SIGTERM, then waits up to `grace`: the exit code, or -1 when it did not
    // exit normally in time (it is killed then).
    int terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // Waits for it to end by itself: its exit code (-1 for a signal).
    int wait();
    // True once it has ended; its exit code is then in `code` (-1 for a signal).
    bool ended(int& code);
    int id() const { return pid; }
    bool running() const { return pid > 0; }

private:
    int pid = -1;
};

// A fresh private directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to `name` in the directory; its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace testsupport
