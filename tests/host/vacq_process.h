#pragma once

// Runs vacq as a child process with its output on pipes, bounded in time.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vacq_test {

struct RunResult {
    int exitCode = -1;     // -1: killed or not ended in time
    bool timedOut = false;
    std::string out;       // standard output
    std::string err;       // standard error
};

class VacqProcess {
public:
    VacqProcess() = default;
    ~VacqProcess();  // kills a child that is still running
    VacqProcess(const VacqProcess&) = delete;
    VacqProcess& operator=(const VacqProcess&) = delete;

    // Starts vacq with the arguments in dir, with extra environment entries
    // ("NAME=value") added to the test's own. False when it cannot start.
    bool Start(const std::vector<std::string>& arguments, const std::string& dir,
               const std::vector<std::string>& environment = {});

    // Reads output until standard output holds text; false after timeout or
    // when the child closed its output first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

    void Signal(int signal);

    // The child's process id, -1 when none runs.
    pid_t Pid() const { return pid_; }
    // Reads what the child wrote for timeout (its pipes never fill up
    // meanwhile); the output so far.
    const std::string& Drain(std::chrono::milliseconds timeout);

    // Reads everything and waits for the end, at most timeout (then the child
    // is killed and the result says timedOut).
    RunResult Finish(std::chrono::milliseconds timeout);

private:
    // Reads what is ready within waitMs; false when both pipes are closed.
    bool Pump(int waitMs);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    RunResult result_;
};

// Starts, finishes and returns in one call.
RunResult RunVacq(const std::vector<std::string>& arguments, const std::string& dir,
                  const std::vector<std::string>& environment = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The lines of text.
std::vector<std::string> Lines(const std::string& text);

}  // namespace vacq_test
