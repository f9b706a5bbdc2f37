/*
 * Runs child programs with posix_spawn and gathers their output and exit code. A captured run goes
 * through a pipe: spawn, read to end of file, then wait. A run without capture hands back the pid
 * at once, so several can overlap, and each pid must then be waited for. The temporary directory
 * gives such runs a private place for files.
 */
#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hidtest {

namespace {

// Inherited entries whose name is given in env are dropped before the new ones are appended, so
// the child doesn't see an old value beside the new.
std::vector<std::string> mergedEnv(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : env) replaced = replaced || k == name;
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

int spawn(const std::vector<std::string>& argv,
          const std::vector<std::pair<std::string, std::string>>& env, int outFd) {
    // The pointer arrays below point into these strings, which must stay alive and unmoved until
    // posix_spawn returns.
    std::vector<std::string> envStrings = mergedEnv(env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    pid_t pid = -1;
    // The program is not looked up in PATH, and errors come back as the result, not in errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

int startProcess(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env) {
    return spawn(argv, env, -1);
}

int waitProcess(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    // Close-on-exec keeps spare pipe ends out of the child; its copies on 1 and 2 stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int pid = spawn(argv, env, fds[1]);
    ::close(fds[1]);
    ProcessResult result;
    char buf[512];
    // Read before waiting: a child that fills the pipe would otherwise block forever. End of file
    // needs the parent's write end closed first.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    result.exitCode = waitProcess(pid);
    return result;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-hid-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace hidtest
