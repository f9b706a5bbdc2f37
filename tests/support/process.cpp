/*
 * Starts programs with posix_spawnp and collects their exit codes, and handles the temporary files
 * that tests need. Every start goes through spawn, which merges the environment and redirects
 * output. runProcess reads a pipe to its end and then waits, while Child sends output to a file
 * and keeps the pid. A pid above 0 in Child means a process still to be collected; ended, wait and
 * terminate set it to -1 once that is done, so a reused number is not signalled later.
 */
#include "process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

std::vector<std::string> mergedEnv(const Env& env)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // An entry without '=' counts as a name in whole, as find then gives npos.
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : env) replaced = replaced || k == name;
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The child's stdout and stderr go to `outFd` when it is given, else to the
// file `outputFile` when that is given, else stay this process's own.
int spawn(const std::vector<std::string>& argv, const Env& env, int outFd, const std::string& outputFile = {},
          int fileFlags = 0)
{
    // args and envp only point into argv and envStrings, so both must outlive the posix_spawnp
    // call.
    std::vector<std::string> envStrings = mergedEnv(env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        // The copies made by dup2 lose close-on-exec, so the child keeps 1 and 2 while the pipe's
        // own descriptors close at exec.
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    } else if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | fileFlags, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

int exitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int startProcess(const std::vector<std::string>& argv, const Env& env)
{
    return spawn(argv, env, -1);
}

int waitProcess(int pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exitCode(status);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const Env& env)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The parent must close its write end before it reads, or read would wait for an end of file
    // that cannot come.
    const int pid = spawn(argv, env, fds[1]);
    ::close(fds[1]);
    ProcessResult result;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    // Waiting comes after the read loop, since a child that fills the pipe would block and not
    // exit if nobody read.
    result.exitCode = waitProcess(pid);
    return result;
}

Child::Child(const std::vector<std::string>& argv, const std::string& outputFile, Output mode, const Env& env)
    : pid(spawn(argv, env, -1, outputFile, mode == Output::Append ? O_APPEND : O_TRUNC))
{
}

Child::~Child()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// With no process left it answers true and leaves code as it was; only the call that collects the
// process sets it.
bool Child::ended(int& code)
{
    if (pid <= 0) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    code = exitCode(status);
    return true;
}

int Child::wait()
{
    if (pid <= 0) return -1;
    const int code = waitProcess(pid);
    pid = -1;
    return code;
}

// The process is checked before the clock, so even a grace of 0 gives it one poll before SIGKILL.
int Child::terminate(std::chrono::milliseconds grace)
{
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int code = -1;
    while (!ended(code)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code;
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X in this buffer itself, so pattern holds the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error code form keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const
{
    const std::string path = file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
