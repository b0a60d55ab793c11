/*
 * Spawns the vacq executable with standard output and standard error on two pipes, and gathers
 * both into one result that grows over the object's life. Start sets the process id and the read
 * ends. Every waiting method then loops over Pump with the time left to a steady-clock deadline,
 * so reading either pipe keeps the other from filling up and blocking the child. Finish reaps the
 * child and clears the process id, which tells the destructor that nothing is left to kill.
 */
#include "tests/host/vacq_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

extern char** environ;

namespace vacq_test {

// The wait after the kill reaps the child, so no zombie stays behind. After Finish the process id
// is -1 and this step is skipped.
VacqProcess::~VacqProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

bool VacqProcess::Start(const std::vector<std::string>& arguments, const std::string& dir,
                        const std::vector<std::string>& environment) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; the copies dup2 makes on 1
    // and 2 do not carry the flag and survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    std::vector<std::string> argumentStrings{VACQ_EXECUTABLE};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into argumentStrings, so that vector must be complete before this loop and
    // stay unchanged until the spawn.
    for (std::string& argument : argumentStrings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) environmentStrings.emplace_back(*entry);
    environmentStrings.insert(environmentStrings.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environmentStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int spawned = posix_spawn(&pid_, VACQ_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the pipes would never report end of file and Pump
    // would never see them close.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (spawned != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool VacqProcess::Pump(int waitMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    // A timeout or an interrupted poll also returns true: the pipes are still open, and the
    // caller's deadline decides whether to go on.
    if (poll(fds, 2, waitMs) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        // poll skips a negative descriptor, so a closed pipe can stay in the array. A hang-up
        // still leads to a read, since buffered output may remain.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        std::string& sink = i == 0 ? result_.out : result_.err;
        int& fd = i == 0 ? outFd_ : errFd_;
        if (got > 0) {
            sink.append(buffer, static_cast<std::size_t>(got));
        } else {
            close(fd);
            fd = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

bool VacqProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches all output gathered so far, so text that came earlier or was split over two reads
    // is found.
    while (result_.out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !Pump(static_cast<int>(left))) return result_.out.find(text) != std::string::npos;
    }
    return true;
}

const std::string& VacqProcess::Drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !Pump(static_cast<int>(left))) break;
    }
    return result_.out;
}

void VacqProcess::Signal(int signal) {
    // The guard matters because kill with -1 would signal every process the user may reach.
    if (pid_ > 0) kill(pid_, signal);
}

RunResult VacqProcess::Finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result_.timedOut = true;
            break;
        }
        if (!Pump(static_cast<int>(left))) break;
    }
    if (pid_ > 0) {
        int status = 0;
        // The kill must come before the wait, which has no time limit of its own.
        if (result_.timedOut) kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal gives -1 too, with timedOut telling the two cases apart.
        result_.exitCode = WIFEXITED(status) && !result_.timedOut ? WEXITSTATUS(status) : -1;
    }
    return result_;
}

RunResult RunVacq(const std::vector<std::string>& arguments, const std::string& dir,
                  const std::vector<std::string>& environment, std::chrono::milliseconds timeout) {
    VacqProcess process;
    if (!process.Start(arguments, dir, environment)) return RunResult{};
    return process.Finish(timeout);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

}  // namespace vacq_test
