#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace peers {

// Every failure of a peer (missing program, no readiness in time, early exit)
// comes as this exception; what() says what failed and ends with the peer's
// last output lines.
class PeerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A program run as a peer of the tests: its own process group, stdin from
// /dev/null, stdout and stderr captured together (the last 64 KB are kept).
// The child is killed when the test process dies (it is started by a helper
// thread that lives as long as the process, so the kernel's parent-death
// signal cannot fire early), and the destructor always stops and reaps it.
//
// Any thread may call any method; the object is neither copied nor moved.
class ChildProcess {
public:
    static constexpr std::chrono::milliseconds kDefaultGrace{3000};

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (searched on PATH unless it holds a '/'); `extraEnv` holds
    // "NAME=value" entries added to (or replacing in) this process's environment.
    // Throws PeerError when the program is missing or cannot be run. A child
    // still running from an earlier Start is stopped first.
    void Start(std::vector<std::string> argv, std::vector<std::string> extraEnv = {});

    // Waits until a complete output line satisfies `match` and returns it.
    // Lines seen by an earlier call are not offered again. Throws PeerError
    // (naming `what`) when the child ends first or `timeout` passes.
    std::string WaitForLine(const std::function<bool(std::string_view)>& match,
                            std::chrono::milliseconds timeout, std::string_view what);

    // Waits until the child has ended, at most `timeout`; true when it has.
    bool WaitForExit(std::chrono::milliseconds timeout);

    // True while the child runs (reaps it once it has ended).
    bool Running();

    // Exit code (>= 0) or minus the signal number, once the child has ended.
    std::optional<int> ExitStatus();

    // SIGTERM to the process group, up to `grace` for the child to end, then
    // SIGKILL to the group; reaps the child; members of the group that outlive
    // it are killed too. True when the child ended on SIGTERM. Without a child
    // it returns true at once.
    bool Stop(std::chrono::milliseconds grace = kDefaultGrace);

    // Output so far (stdout and stderr interleaved), at most the last 64 KB.
    std::string Output() const;
    // The last `lines` lines of the output, for messages.
    std::string OutputTail(std::size_t lines = 15) const;

    pid_t Pid() const;
    std::string Name() const;

private:
    void ReadOutput(int fd);
    bool ReapLocked(bool block);                      // mutex_ held
    bool StopChild(std::chrono::milliseconds grace);  // stopMutex_ held
    void EndGroup(pid_t group);
    void JoinReader();

    std::mutex stopMutex_;            // one Start or Stop at a time
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = -1;                  // guarded by mutex_; -1 when none
    std::optional<int> exitStatus_;   // guarded by mutex_
    std::string output_;              // guarded by mutex_
    std::size_t scanned_ = 0;         // guarded by mutex_: output offered to WaitForLine
    bool readerDone_ = true;          // guarded by mutex_
    std::string name_;                // guarded by mutex_
    std::thread reader_;
    std::atomic<bool> stopReader_{false};
};

// Absolute path of `program` (searched on PATH unless it holds a '/'), or an
// empty string when it is not there or not executable.
std::string FindProgram(std::string_view program);

// Processes of group `group` that still run (zombies not counted).
int LiveGroupMembers(pid_t group);

}  // namespace peers
