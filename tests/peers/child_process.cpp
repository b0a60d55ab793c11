/*
 * Runs a program as a supervised child. Start resolves the program, hands the fork to one
 * long-lived thread, and opens a reader thread that moves the child's output from a pipe into
 * output_. The waiting methods share mutex_ with that reader and poll waitpid through ReapLocked,
 * so whichever call first notices the end records the status for the others. Stopping goes from
 * SIGTERM to SIGKILL, then clears the rest of the process group and joins the reader. stopMutex_
 * keeps Start and Stop from overlapping and is taken before mutex_.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>

extern char** environ;

namespace peers {
namespace {

constexpr std::size_t kKeptOutputBytes = 64 * 1024;
constexpr std::chrono::milliseconds kPollPeriod{10};
constexpr std::chrono::milliseconds kGroupEndBound{1000};

// Passed by reference to the spawner thread. outputFd stays owned by the caller, which closes it
// after Spawn returns.
struct SpawnRequest {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int outputFd = -1;  // write end of the output pipe
};

struct SpawnResult {
    pid_t pid = -1;
    int error = 0;  // errno of fork or exec
};

// Forks every child from one thread that lives as long as the process: the
// parent-death signal fires when the forking *thread* ends, so a child forked
// by a short-lived test thread would be killed with that thread.
class Spawner {
public:
    static Spawner& Instance() {
        static Spawner* spawner = new Spawner;  // never destroyed: its thread runs to the end
        return *spawner;
    }

    SpawnResult Spawn(const SpawnRequest& request) {
        // Capturing by reference works because Spawn blocks in result.get() until the job has run.
        // An exception thrown in the job comes back to the caller through the future.
        std::packaged_task<SpawnResult()> task([&request] { return ForkExec(request); });
        std::future<SpawnResult> result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

private:
    Spawner() { std::thread([this] { Run(); }).detach(); }

    [[noreturn]] void Run() {
        for (;;) {
            std::packaged_task<SpawnResult()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without mutex_, so other threads can queue requests while this one waits for an
            // exec.
            job();
        }
    }

    // Learns the outcome of exec through errorPipe. A successful exec closes the child's write end
    // (O_CLOEXEC), so the parent reads 0 bytes; a failed one sends its errno first. A returned pid
    // therefore means the program itself is running, not just the fork.
    static SpawnResult ForkExec(const SpawnRequest& request) {
        // Everything the child needs is prepared here: after fork only
        // async-signal-safe calls are allowed.
        std::vector<char*> argv;
        for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : request.env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        // The copies dup2 makes on descriptors 0 to 2 do not inherit O_CLOEXEC, so they survive
        // the exec while this original closes.
        int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int errorPipe[2];
        if (devNull < 0 || pipe2(errorPipe, O_CLOEXEC) != 0) {
            int error = errno;
            if (devNull >= 0) close(devNull);
            return {-1, error};
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no signal would ever come; a changed
            // parent pid reveals that case.
            if (getppid() != parent) _exit(127);
            setpgid(0, 0);
            dup2(devNull, STDIN_FILENO);
            dup2(request.outputFd, STDOUT_FILENO);
            dup2(request.outputFd, STDERR_FILENO);
            // A blocked signal mask and ignored signals survive exec. Without this reset, a test
            // process that ignores SIGPIPE or blocks SIGTERM would pass that on to the peer.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction defaultAction {};
            defaultAction.sa_handler = SIG_DFL;
            for (int signum : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGALRM})
                sigaction(signum, &defaultAction, nullptr);
            // Sockets and files of the test process stay out of the peer.
            syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            execve(request.path.c_str(), argv.data(), envp.data());
            int error = errno;
            (void)!write(errorPipe[1], &error, sizeof error);
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // must not run or be flushed twice.
            _exit(127);
        }
        // Saved before the close calls can overwrite it; it has a meaning only when fork failed.
        int error = errno;
        close(devNull);
        // The parent's own copy of the write end must go before the read below, or end of file
        // would never arrive.
        close(errorPipe[1]);
        if (pid < 0) {
            close(errorPipe[0]);
            return {-1, error};
        }
        // Also from this side, so that the group exists before anyone signals it.
        setpgid(pid, pid);
        int execError = 0;
        ssize_t got;
        do {
            got = read(errorPipe[0], &execError, sizeof execError);
        } while (got < 0 && errno == EINTR);
        close(errorPipe[0]);
        if (got == static_cast<ssize_t>(sizeof execError)) {
            // The child that failed to exec is reaped here, since the caller gets no pid to wait
            // for.
            waitpid(pid, nullptr, 0);
            return {-1, execError};
        }
        return {pid, 0};
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<SpawnResult()>> jobs_;
};

// Inherited entries whose name occurs in `extra` are left out, then `extra` is appended. With
// LANG=C and HOME=/h inherited and LANG=de given, the result is HOME=/h, LANG=de; keeping both
// LANG entries would leave the choice to the peer's lookup.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view current(*entry);
        bool replaced = false;
        for (const std::string& e : extra) replaced = replaced || nameOf(e) == nameOf(current);
        if (!replaced) env.emplace_back(current);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

std::string FindProgram(std::string_view program) {
    auto executable = [](const std::string& path) { return access(path.c_str(), X_OK) == 0; };
    if (program.find('/') != std::string_view::npos) {
        std::string path(program);
        return executable(path) ? path : std::string();
    }
    const char* pathVariable = getenv("PATH");
    std::string_view dirs = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // An empty PATH component means the current directory: "/a::/b" tries /a, then ".", then
        // /b.
        std::string path = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
        if (executable(path)) return path;
    }
    return {};
}

ChildProcess::~ChildProcess() {
    Stop();
}

void ChildProcess::Start(std::vector<std::string> argv, std::vector<std::string> extraEnv) {
    if (argv.empty()) throw PeerError("ChildProcess::Start: no program given");
    std::lock_guard stopLock(stopMutex_);
    // StopChild rather than Stop, because stopMutex_ is already held. It also joins the old
    // reader, so no late output of the former child can reach the state reset below.
    StopChild(kDefaultGrace);

    const std::string path = FindProgram(argv[0]);
    if (path.empty())
        throw PeerError("cannot start peer: program \"" + argv[0] +
                        "\" not found or not executable (the project's setup installs it: make deps)");
    int outputPipe[2];
    if (pipe2(outputPipe, O_CLOEXEC) != 0)
        throw PeerError(std::string("cannot start peer: pipe: ") + std::strerror(errno));

    SpawnRequest request{path, argv, MergedEnvironment(extraEnv), outputPipe[1]};
    SpawnResult result = Spawner::Instance().Spawn(request);
    // Only the child side may hold the write end now; otherwise the reader would never see end of
    // file.
    close(outputPipe[1]);
    if (result.pid < 0) {
        close(outputPipe[0]);
        throw PeerError("cannot start peer " + path + ": " + std::strerror(result.error));
    }
    {
        std::lock_guard lock(mutex_);
        pid_ = result.pid;
        exitStatus_.reset();
        output_.clear();
        scanned_ = 0;
        readerDone_ = false;
        name_ = argv[0];
    }
    // An earlier JoinReader may have left this true, which would end the new reader at once.
    stopReader_ = false;
    reader_ = std::thread([this, fd = outputPipe[0]] { ReadOutput(fd); });
}

// Owns fd and closes it. The 50 ms poll timeout bounds how long a set stopReader_ goes unnoticed
// while the pipe is silent.
void ChildProcess::ReadOutput(int fd) {
    char buffer[4096];
    while (!stopReader_) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(got));
        if (output_.size() > kKeptOutputBytes) {
            // Dropping from the front shifts the scan position too. With 65636 bytes, 100 are
            // dropped: scanned_ 300 becomes 200, while 40 becomes 0 because part of the unscanned
            // text is gone.
            std::size_t drop = output_.size() - kKeptOutputBytes;
            output_.erase(0, drop);
            scanned_ = scanned_ > drop ? scanned_ - drop : 0;
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    readerDone_ = true;
    changed_.notify_all();
}

// Returns true when there is no child left to wait for. The status is stored once and guards
// against a second waitpid on a pid already released. Exit code 3 is stored as 3, death by SIGKILL
// as -9.
bool ChildProcess::ReapLocked(bool block) {
    if (pid_ < 0 || exitStatus_) return true;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got < 0) {
        exitStatus_ = -1000;  // someone else reaped it: it has ended in any case
    } else {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    changed_.notify_all();
    return true;
}

// `match` runs with mutex_ held, so it must not call methods of this object.
std::string ChildProcess::WaitForLine(const std::function<bool(std::string_view)>& match,
                                      std::chrono::milliseconds timeout, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    bool drained = false;
    for (;;) {
        for (std::size_t end; (end = output_.find('\n', scanned_)) != std::string::npos;) {
            std::string line = output_.substr(scanned_, end - scanned_);
            // Advanced before `match` is asked, so a line is offered once whether accepted or not.
            // For "a\nready\nx" the position goes 0, 2, 8, and "x" waits for its newline.
            scanned_ = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (match(line)) return line;
        }
        ReapLocked(false);
        if (exitStatus_ && !readerDone_ && !drained) {
            // Its last words may still be in the pipe.
            changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return readerDone_; });
            drained = true;
            continue;
        }
        const bool ended = pid_ < 0 || exitStatus_.has_value();
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (ended || late) {
            std::string reason = ended ? "the peer ended first (exit status " +
                                             std::to_string(exitStatus_.value_or(-1)) + ")"
                                       : "no sign within " + std::to_string(timeout.count()) + " ms";
            // Name() and OutputTail() lock mutex_ themselves and would deadlock otherwise.
            lock.unlock();
            throw PeerError("peer " + Name() + ": waiting for " + std::string(what) + ": " + reason +
                            "; last output:\n" + OutputTail());
        }
        // New output wakes this wait, but the child's exit alone does not, so it is capped at 50
        // ms to let ReapLocked look again.
        changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kPollPeriod * 5));
    }
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (!ReapLocked(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kPollPeriod));
    }
    return true;
}

bool ChildProcess::Running() {
    std::lock_guard lock(mutex_);
    return !ReapLocked(false);
}

std::optional<int> ChildProcess::ExitStatus() {
    std::lock_guard lock(mutex_);
    ReapLocked(false);
    // Still available after Stop, which clears only pid_; the next Start resets it.
    return exitStatus_;
}

bool ChildProcess::Stop(std::chrono::milliseconds grace) {
    std::lock_guard stopLock(stopMutex_);
    return StopChild(grace);
}

// mutex_ is released between the steps, since WaitForExit locks it itself and the reader needs it
// to finish.
bool ChildProcess::StopChild(std::chrono::milliseconds grace) {
    bool gentle = true;
    pid_t pid;
    {
        std::lock_guard lock(mutex_);
        pid = pid_;
        // The group is signalled only while its leader is not reaped, so that
        // its number cannot belong to anyone else yet.
        if (pid >= 0 && !ReapLocked(false)) kill(-pid, SIGTERM);
    }
    if (pid >= 0 && !WaitForExit(grace)) {
        gentle = false;
        std::lock_guard lock(mutex_);
        kill(-pid, SIGKILL);
        ReapLocked(true);
    }
    // Done before JoinReader: killed members close their ends of the pipe, which lets the reader
    // reach end of file.
    if (pid >= 0) EndGroup(pid);
    JoinReader();
    std::lock_guard lock(mutex_);
    pid_ = -1;
    return gentle;
}

void ChildProcess::EndGroup(pid_t group) {
    // Members that outlived the leader (its own children) go too. The group's
    // number stays taken while any member exists, so it names no stranger.
    if (kill(-group, 0) != 0) return;
    kill(-group, SIGKILL);
    // Whoever adopted them reaps them in its own time; dead is enough here.
    const auto deadline = std::chrono::steady_clock::now() + kGroupEndBound;
    // Counts live members instead of probing with kill again, because unreaped zombies still keep
    // the group in existence.
    while (LiveGroupMembers(group) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollPeriod);
}

// Reads the group from each numeric /proc entry. A process that vanishes during the scan yields an
// empty line and is skipped; if /proc cannot be opened the result is 0.
int LiveGroupMembers(pid_t group) {
    int live = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

void ChildProcess::JoinReader() {
    if (!reader_.joinable()) return;
    {
        // Output still in the pipe is read first; a grandchild that keeps
        // the pipe open must not hold the stop up, so the reader is told to go.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return readerDone_; });
    }
    // Set without waiting for readerDone_ any longer; the reader sees it after its current poll,
    // so join returns soon.
    stopReader_ = true;
    reader_.join();
}

std::string ChildProcess::Output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

// Steps back one newline at a time, not counting a final one. For "a\nb\nc\n" and 2 lines, start
// goes 5, 3, then 2, giving "b\nc\n".
std::string ChildProcess::OutputTail(std::size_t lines) const {
    std::lock_guard lock(mutex_);
    std::size_t start = output_.size();
    if (start > 0 && output_[start - 1] == '\n') --start;
    for (std::size_t seen = 0; start > 0;) {
        std::size_t newline = output_.rfind('\n', start - 1);
        if (newline == std::string::npos) {
            start = 0;
        } else if (++seen == lines) {
            start = newline + 1;
            break;
        } else {
            start = newline;
        }
    }
    return output_.substr(start);
}

pid_t ChildProcess::Pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

std::string ChildProcess::Name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

}  // namespace peers
