/*
 * Runs the one vacq command that Options names and turns its outcome into an exit code. Commands
 * that just write a configuration work inside WithHostLibrary; those that need the driver go
 * through WithDriver, which opens a DriverSession, runs the command's body and closes the session.
 * While a session lives, trace lines and driver messages reach one DriverTrace, which supplies the
 * causes shown for failures and the facts of a recording's summary. Recording and live viewing
 * take the driver through InitHardware, PrepareAcquisition, StartAcquisition, StopAcquisition and
 * FinishAcquisition in that order. Ctrl-C arrives through a pipe that the host thread polls.
 */
#include "host/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/driver_library.h"
#include "host/driver_trace.h"
#include "host/export.h"
#include "host/host_configuration.h"
#include "host/live_view.h"
#include "host/recorder.h"
#include "host/report.h"
#include "platform/capture/backend.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win32/worker.h"
#include "quorapi/quorapi.h"
#include "quorapi/testing.h"

namespace vacq {
namespace {

constexpr std::int32_t kDriverHandle = 1;
constexpr const char* kTraceFileName = "vacq-trace.log";  // record: in its output folder
constexpr const char* kNoTrace = "none";
constexpr const char* kDriverTraceSource = "Video";  // the source name of the driver's trace lines
constexpr int kProgressPeriodMs = 1000;
// Stands in for a port the user did not give when the range of ports is checked and printed; the
// settings themselves then keep the port unset.
constexpr std::int64_t kDefaultFirstStreamPort = 1234;  // the driver's first extender stream port

using Clock = std::chrono::steady_clock;

// The cast to unsigned shows a negative result as its eight hexadecimal digits, so E_FAIL reads
// 0x80004005. The text needs 11 of the 16 characters, the closing zero included.
std::string ResultText(std::int32_t result) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(result));
    return buffer;
}

std::string BufferText(const char16_t* buffer) {
    return platform::Utf16ToUtf8(std::u16string_view(buffer, platform::Utf16Length(buffer)));
}

// Whether the trace goes to a file (not "none" or "stderr").
bool IsTraceFile(const std::string& tracePath) {
    // Any other text counts as a path, so a file called just none cannot be named that way, while
    // ./none can.
    return tracePath != kNoTrace && tracePath != "stderr";
}

// " (details in the trace file X)" when there is one.
std::string TraceHint(const std::string& tracePath) {
    return IsTraceFile(tracePath) ? " (details in the trace file " + tracePath + ")" : "";
}

// The text the driver passes to the host library's InitLibrary.
std::string LibraryText(const Options& options, const std::string& tracePath) {
    // With a limit of 1000 and no trace the text is trace=none;dataSizeLimit=1000. Without a limit
    // the second part is left out altogether instead of being sent as zero.
    std::string text = "trace=" + tracePath;
    if (options.dataSizeLimit) text += ";dataSizeLimit=" + std::to_string(*options.dataSizeLimit);
    return text;
}

// ---------------------------------------------------------------------------
// What the driver tells only in its trace or in its messages, gathered while
// a session runs: the trace observer and the message callback feed the
// session's DriverTrace.

std::atomic<DriverTrace*> g_driverTrace{nullptr};
// The message callback the messages go on to (the console's, or the live view's too).
std::atomic<decltype(&OnHostMessage)> g_nextMessage{&OnHostMessage};

// Stands between the driver and the callback that shows the message. The next callback gets the
// message first, a null text included, and its result is what the driver receives; the copy for
// the trace is an extra that cannot change that result.
std::int32_t OnDriverMessage(std::int32_t handle, std::int64_t timeStamp, std::int32_t severity,
                             const char16_t* text) {
    const std::int32_t result = g_nextMessage.load()(handle, timeStamp, severity, text);
    try {
        if (DriverTrace* trace = g_driverTrace.load(); trace != nullptr && text != nullptr) {
            trace->OnMessage(platform::Utf16ToUtf8(std::u16string_view(text, platform::Utf16Length(text))));
        }
    } catch (...) {
        // Nothing may escape into the driver's thread.
    }
    return result;
}

// Feeds trace from the host library's trace observer and the driver's
// messages for as long as it exists. Host thread.
class TraceWatch {
public:
    explicit TraceWatch(DriverTrace& trace) {
        // The pointer is set before the observer, so messages and trace lines both have their
        // destination by the time the caller goes on. There is one global slot, so two watches
        // must not live at the same time, and the trace has to outlive the watch.
        g_driverTrace.store(&trace);
        quorapi::SetTraceObserver([&trace](quorapi::TraceLevel level, const std::string& source, const std::string& text) {
            // Stays 0 when the time stamp cannot be had; the line is passed on all the same.
            std::int64_t now = 0;
            (void)CQuorNode::GetTimeStamp(&now);
            trace.OnTrace(level == quorapi::TraceLevel::Error, source, text, now);
            // The live view's figures (a no-op without a live view).
            if (source == kDriverTraceSource) OnDriverTraceLive(text);
        });
    }
    ~TraceWatch() {
        // When this returns no observer call is under way any more.
        quorapi::SetTraceObserver({});
        // Messages that come after this still reach the console or the live view through
        // g_nextMessage; they are just no longer gathered.
        g_driverTrace.store(nullptr);
    }
    TraceWatch(const TraceWatch&) = delete;
    TraceWatch& operator=(const TraceWatch&) = delete;
};

// One line per system the driver found not available, with the cause its
// trace names: "Gate: not available: connection refused".
void PrintCauses(const DriverTrace& trace, const std::vector<ChannelInfo>& channels) {
    // The lines printed so far. Channels of one system share its name and often its cause, so a
    // system "Gate" with two refused channels gives one line, while two different causes give two.
    std::vector<std::string> told;
    for (const ChannelInfo& channel : channels) {
        const ChannelFacts facts = trace.FactsFor(channel, channels, 0, 0);
        // A channel is passed over when it is available and the trace reports nothing against it,
        // or when the trace names no cause. A channel marked available is still told of when the
        // trace says otherwise.
        if ((channel.available && !facts.reportedNotAvailable) || facts.cause.empty()) continue;
        const std::string& name = channel.systemName.empty() ? channel.name : channel.systemName;
        const std::string line = name + ": not available: " + facts.cause;
        if (std::find(told.begin(), told.end(), line) != told.end()) continue;
        told.push_back(line);
        PrintLine(line);
    }
}

// ---------------------------------------------------------------------------

// One loaded and initialised driver: SetCallbacks and InitDriver when it is
// opened, ExitDriver when the command is done. What the driver traces and
// says meanwhile goes to trace. Host thread.
class DriverSession {
public:
    // Options and trace are kept by reference and must outlive the session. The watch starts here,
    // before the driver library is loaded, so lines from the loading and from InitDriver are
    // gathered too.
    DriverSession(const Options& options, std::string tracePath, DriverTrace& trace)
        : options_(options), traceIsFile_(IsTraceFile(tracePath)), tracePath_(std::move(tracePath)),
          trace_(trace), watch_(trace) {}

    // Takes the steps in a fixed order: trace file, library, callbacks, InitDriver. On false the
    // session must not be closed, because ExitDriver belongs to an InitDriver that succeeded;
    // WithDriver keeps to this.
    [[nodiscard]] bool Open() {
        // A trace file that cannot be opened is said so at once, rather than
        // as a failed InitDriver that points at it.
        if (traceIsFile_) {
            // Opened just to learn whether it can be. O_CREAT makes a file that is not there yet,
            // and without O_TRUNC the lines of an earlier run stay.
            const platform::UniqueFd trace(::open(tracePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
            if (!trace) {
                PrintError("cannot open the trace file " + tracePath_ + ": " + std::strerror(errno));
                return false;
            }
        }
        const std::string path = options_.driverPath ? *options_.driverPath : DefaultDriverPath();
        std::string error;
        // An empty path means that no default driver was found; it is tested first, so Load is not
        // tried and the message can point to --driver instead of showing an empty error.
        if (path.empty() || !library_.Load(path, &error)) {
            PrintError(path.empty() ? "cannot find the driver beside vacq; give --driver PATH" : error);
            return false;
        }
        // The live command is tested first because it may carry options.live as well, there as the
        // address to serve on. For the other commands the same option means a live view beside the
        // recording.
        const HostCallbacks callbacks = CallbacksFor(options_.command == "live" ? LiveUse::Alone
                                                     : options_.live            ? LiveUse::BesideRecording
                                                                                : LiveUse::None);
        // Must be set before SetCallbacks, since the driver may call OnDriverMessage from then on.
        // The data and status callbacks go to the driver directly; messages alone take the detour,
        // so that the trace gets a copy.
        g_nextMessage.store(callbacks.message);
        api().SetCallbacks(callbacks.data, &OnDriverMessage, callbacks.status, 0);
        const std::u16string text = platform::Utf8ToUtf16(LibraryText(options_, tracePath_));
        return Check("InitDriver", api().InitDriver(kDriverHandle, text.c_str(), Buffer()));
    }

    // ExitDriver; false when it failed. Only after a successful Open.
    [[nodiscard]] bool Close() { return Check("ExitDriver", api().ExitDriver(Buffer())); }

    // The entry points are filled by the Load in Open, so they are for use after a successful
    // Open.
    const DriverEntryPoints& api() const { return library_.Api(); }

    // A cleared message buffer for the next entry point; what the host
    // library said about a configuration before is forgotten.
    char16_t* Buffer() {
        // The whole buffer is cleared, so a text found after the call was written by that call and
        // not left by the one before.
        std::fill(std::begin(messageBuffer_), std::end(messageBuffer_), u'\0');
        (void)trace_.TakeConfigurationFault();
        // The one buffer serves every entry point, so a message has to be read, as Check does,
        // before Buffer is called again.
        return messageBuffer_;
    }

    // Reports a failed entry point with its result, the driver's message
    // and why the configuration file could not be used, when that is why.
    [[nodiscard]] bool Check(const char* entryPoint, std::int32_t result) {
        // Taken before the result is looked at: a fault noted during a call that succeeded is
        // dropped here and cannot be blamed for a later failure.
        const std::string fault = trace_.TakeConfigurationFault();
        if (result >= 0) return true;
        // The parts are joined in order of detail, as in "InitHardware failed with 0x80004005:
        // message: fault (details in the trace file X)"; a part that is empty is left out with its
        // colon.
        std::string line = std::string(entryPoint) + " failed with " + ResultText(result);
        const std::string message = BufferText(messageBuffer_);
        if (!message.empty()) line += ": " + message;
        if (!fault.empty()) line += ": " + fault;
        if (traceIsFile_) line += " (details in the trace file " + tracePath_ + ")";
        PrintError(line);
        return false;
    }

    const std::string& TracePath() const { return tracePath_; }
    const DriverTrace& Trace() const { return trace_; }

private:
    const Options& options_;
    // Declared before tracePath_ because members are initialised in this order: the constructor
    // reads its tracePath argument here and moves it away for the next member.
    const bool traceIsFile_;
    const std::string tracePath_;
    DriverTrace& trace_;
    // Declared before library_ and so destroyed after it: the observer is still in place while the
    // driver library goes away. It needs trace_, which therefore stands above it.
    TraceWatch watch_;
    DriverLibrary library_;
    char16_t messageBuffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
};

// Runs body between InitDriver and ExitDriver; what the driver traces and
// says goes to trace.
int WithDriver(const Options& options, const std::string& tracePath, DriverTrace& trace,
               const std::function<int(DriverSession&)>& body) {
    // The trace comes from the caller and not from the session, so what ExitDriver still adds can
    // be read after this function has returned.
    DriverSession session(options, tracePath, trace);
    if (!session.Open()) return kExitFailure;
    int status = body(session);
    // Close runs whatever the body returned, and its failure replaces the body's status, even
    // kExitSuccess. A body must therefore return normally and not end the program if the driver is
    // to be released.
    if (!session.Close()) status = kExitFailure;
    return status;
}

// Reads the file again from disk instead of showing what a command believes it wrote, so an
// unreadable result comes out as a failure.
bool ShowConfiguration(const std::string& path) {
    HostConfiguration configuration;
    if (configuration.Load(path, kDriverIdentityGuid) < 0) {
        PrintError("cannot read the configuration \"" + path + "\" back");
        return false;
    }
    PrintLine("configuration " + path + ":");
    for (const std::string& line : DescribeTree(configuration)) PrintLine("  " + line);
    return true;
}

// ---------------------------------------------------------------------------
// Ctrl-C during a recording: the handler only writes a byte into a pipe that
// the host thread waits on; a second Ctrl-C ends the program as usual.

// The pipe's writing end, for the handler; InterruptWatch owns both ends.
int g_interruptWriteEnd = -1;

// May run in the middle of any code of the thread it lands on, so it keeps to write, which is
// allowed in a signal handler. Printing and stopping the driver are left to the host thread.
extern "C" void OnInterrupt(int) {
    // The write may change errno, and the interrupted code may be just about to read its own
    // value; it is put back at the end.
    const int savedErrno = errno;
    const char byte = 1;
    // Nothing can be done about a full pipe: one byte is enough.
    [[maybe_unused]] const ssize_t written = write(g_interruptWriteEnd, &byte, 1);
    errno = savedErrno;
}

// Turns SIGINT and SIGTERM into something poll can wait for. One object at a time, since the
// handler knows a single writing end. The byte is not read back out of the pipe, so the reading
// end stays ready and an interrupt is not lost between two waits.
class InterruptWatch {
public:
    InterruptWatch() {
        int ends[2];
        // O_NONBLOCK keeps the handler from hanging on a full pipe. Without a pipe no handler is
        // installed, so the signals keep the effect they had and Wait becomes a plain sleep.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        readEnd_.reset(ends[0]);
        writeEnd_.reset(ends[1]);
        // Set before sigaction, so the handler finds the pipe in place from its first call.
        g_interruptWriteEnd = writeEnd_.get();
        struct sigaction action {};
        action.sa_handler = &OnInterrupt;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND gives a signal back its default action once it has been caught, which is
        // what lets a second Ctrl-C end the program. SA_RESTART resumes many system calls of the
        // driver that the signal cuts short; poll is not among them.
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        installed_ = sigaction(SIGINT, &action, &oldInt_) == 0 &&
                     sigaction(SIGTERM, &action, &oldTerm_) == 0;
    }
    ~InterruptWatch() {
        // The old handlers return before the descriptor is forgotten and before the members close
        // the pipe, so OnInterrupt does not write to an end that is already closed.
        if (installed_) {
            sigaction(SIGINT, &oldInt_, nullptr);
            sigaction(SIGTERM, &oldTerm_, nullptr);
        }
        g_interruptWriteEnd = -1;
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Waits up to timeoutMs; true when interrupted (now or before).
    bool Wait(int timeoutMs) {
        // The answer sticks: after one interrupt each further call returns true at once, without
        // polling.
        if (interrupted_) return true;
        if (!readEnd_) {
            // With no descriptors poll just waits out the time, which keeps the pace of the
            // callers' loops.
            poll(nullptr, 0, timeoutMs);
            return false;
        }
        pollfd fd{readEnd_.get(), POLLIN, 0};
        const int ready = poll(&fd, 1, timeoutMs);
        // When the signal cuts poll short, ready is -1 and this call may still say false. The byte
        // is in the pipe by then, so the next call says true; a caller that waits in a loop loses
        // nothing.
        if (ready > 0 && (fd.revents & POLLIN) != 0) interrupted_ = true;
        return interrupted_;
    }

    // Waits without bound until fd is readable or an interrupt comes; true
    // when interrupted first (fd wins when both are ready).
    bool WaitUnlessReadable(int fd) {
        // poll passes over a negative descriptor, so without a pipe the second entry is silent and
        // the wait is for fd alone.
        pollfd fds[2] = {{fd, POLLIN, 0}, {readEnd_ ? readEnd_.get() : -1, POLLIN, 0}};
        for (;;) {
            // The signal itself can end poll with EINTR; going round again finds its byte. Any
            // other error counts as not interrupted, and CallWatched then waits in Join for the
            // call to end.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // An error or hang-up on fd ends the wait like data does, as waiting longer on such a
            // descriptor would bring nothing.
            if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return false;
            if ((fds[1].revents & POLLIN) != 0) {
                interrupted_ = true;
                return true;
            }
        }
    }

private:
    platform::UniqueFd readEnd_;
    platform::UniqueFd writeEnd_;
    bool installed_ = false;
    bool interrupted_ = false;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// Runs an entry point that may wait long (hardware initialisation and
// preparation open every camera, each up to its time-out) on a thread of its
// own while this thread watches for Ctrl-C, and returns its result. The
// driver cannot cut such a call short, and may not be called again until it
// returns: on Ctrl-C vacq says what the call waits for and ends at once with
// kExitInterrupted, leaving the driver's threads to the process's end.
std::int32_t CallWatched(InterruptWatch& interrupt, const char* entryPoint, const std::function<std::int32_t()>& call) {
    // Becomes readable when the call has returned, which lets one poll wait for the call and for
    // Ctrl-C together.
    platform::UniqueFd done(eventfd(0, EFD_CLOEXEC));
    std::int32_t result = E_FAIL;
    platform::Worker worker;
    // The thread uses result, done and call by reference. They stay valid because this function
    // leaves in two ways once the thread runs: after Join, or by ending the process.
    const bool started = done && worker.Start([&](const platform::StopToken&) {
        // Stored before the eventfd is written, so the result is there by the time the host thread
        // wakes up.
        result = call();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(done.get(), &one, sizeof one);
    });
    // Without the eventfd or the thread the call is made right here. It gives the same result, but
    // a Ctrl-C meanwhile is noticed after it has returned.
    if (!started) return call();
    if (interrupt.WaitUnlessReadable(done.get())) {
        const std::string status = LastStatusText();
        PrintLine(std::string("interrupted: ") + entryPoint + " is still waiting" +
                  (status.empty() ? std::string() : " (last status: " + status + ")") +
                  "; vacq ends without waiting for it, saving nothing");
        // _Exit runs no destructors and no exit handlers, which is wanted while a driver thread is
        // still at work. It need not write out buffered output either, so that is done first.
        std::fflush(nullptr);
        std::_Exit(kExitInterrupted);
    }
    // The eventfd tells that the call is over, not that the thread is. Joining ends its use of the
    // local variables before they go out of scope.
    worker.Join();
    return result;
}

// ---------------------------------------------------------------------------

// Runs work between the host library's InitLibrary and ExitLibrary, for the
// commands that change a configuration without the driver. Nothing when the
// library cannot start (said so on the console).
std::optional<HRESULT> WithHostLibrary(const Options& options, const std::string& tracePath,
                                       const std::function<HRESULT()>& work) {
    // An empty optional means that the work did not run and the error has been printed; the caller
    // then returns without a message of its own. A failed work comes back as its negative result,
    // and the caller reports it.
    if (CQuorNode::InitLibrary(LibraryText(options, tracePath)) < 0) {
        PrintError("cannot open the trace file " + tracePath);
        return std::nullopt;
    }
    const HRESULT result = work();
    (void)CQuorNode::ExitLibrary();
    return result;
}

int RunNew(const Options& options) {
    if (options.arguments.size() != 1) {
        PrintError("new needs exactly one CONFIG\n" + CommandHelp("new"));
        return kExitUsage;
    }
    const std::string& path = options.arguments[0];
    // The host library traces its own failures; the driver is not involved.
    const std::string tracePath = options.tracePath ? *options.tracePath : kNoTrace;
    const std::optional<HRESULT> result = WithHostLibrary(options, tracePath, [&] {
        return options.example ? WriteExampleConfiguration(path) : WriteEmptyConfiguration(path);
    });
    if (!result) return kExitFailure;
    // HRESULT convention: negative is failure, while zero and positive values are success.
    if (*result < 0) {
        PrintError("cannot write \"" + path + "\" (" + ResultText(*result) + ")" + TraceHint(tracePath));
        return kExitFailure;
    }
    PrintLine(std::string("wrote ") + (options.example ? "example " : "empty ") +
              "configuration " + path);
    return kExitSuccess;
}

int RunAddIpCamera(const Options& options) {
    if (options.arguments.size() != 2) {
        PrintError("add-ipcamera needs CONFIG and URL\n" + CommandHelp("add-ipcamera"));
        return kExitUsage;
    }
    const std::string& path = options.arguments[0];
    CameraUrl camera;
    std::string error;
    if (!ParseCameraUrl(options.arguments[1], &camera, &error)) {
        PrintError("cannot use the URL: " + error);
        return kExitFailure;
    }
    if (options.transport) {
        // An empty accessName marks a URL whose scheme already fixes the transport. Naming the
        // same transport again is accepted, a different one is a usage error; with an accessName
        // the option replaces what the URL gave.
        if (camera.accessName.empty() && *options.transport != camera.transport) {
            PrintError("--transport " + std::string(*options.transport == 0 ? "tcp" : "udp") +
                       " does not fit the URL: its scheme names the transport");
            return kExitUsage;
        }
        camera.transport = *options.transport;
    }
    const std::string tracePath = options.tracePath ? *options.tracePath : kNoTrace;
    IpCameraSettings settings;
    settings.name = options.name ? *options.name : "IP camera";
    settings.motion = options.motion;
    if (options.gopSize) settings.gopSize = static_cast<std::uint32_t>(*options.gopSize);
    settings.automaticSampleRate = options.autoRate;
    settings.jpegAsSent = options.jpegAsSent;
    // Capture time is the default, and the option turns it off; RunAddExtender and the detect
    // command follow the same rule.
    settings.captureStamps = !options.arrivalStamps;
    if (options.quality) {
        // Groups of pictures keep the camera's own encoding.
        if (options.motion) {
            PrintError("--quality is for pictures the driver encodes, not with --motion");
            return kExitUsage;
        }
        settings.pictureQuality = static_cast<std::uint8_t>(*options.quality);
    }
    // Everything that can be wrong with the options has been checked by now, so a usage error
    // leaves the configuration file untouched. The error string is shared with ParseCameraUrl,
    // which left through its own return if it failed.
    const std::optional<HRESULT> result =
        WithHostLibrary(options, tracePath, [&] { return AddIpCamera(path, camera, settings, &error); });
    if (!result) return kExitFailure;
    if (*result < 0) {
        PrintError(error + " (" + ResultText(*result) + ")" + TraceHint(tracePath));
        return kExitFailure;
    }
    PrintLine("added IP camera \"" + settings.name + "\" to " + path);
    return kExitSuccess;
}

int RunAddExtender(const Options& options) {
    if (options.arguments.size() != 2) {
        PrintError("add-extender needs CONFIG and DEVICE-ADDRESS\n" + CommandHelp("add-extender"));
        return kExitUsage;
    }
    const std::string& path = options.arguments[0];
    ExtenderSettings settings;
    std::string error;
    if (!ParseIpv4Host(options.arguments[1], &settings.deviceAddress, &error)) {
        PrintError("cannot use the device address: " + error);
        return kExitFailure;
    }
    settings.name = options.name ? *options.name : "Video extender";
    settings.streams = options.streams ? static_cast<int>(*options.streams) : 1;
    settings.motion = options.motion;
    settings.captureStamps = !options.arrivalStamps;
    if (options.gopSize) settings.gopSize = static_cast<std::uint32_t>(*options.gopSize);
    if (options.descriptionPort) settings.descriptionPort = static_cast<std::uint16_t>(*options.descriptionPort);
    if (options.commandPort) settings.commandPort = static_cast<std::uint16_t>(*options.commandPort);
    if (options.firstStreamPort) settings.firstStreamPort = static_cast<std::uint16_t>(*options.firstStreamPort);
    // Worked out in 64 bits, so adding the number of streams cannot wrap round as it would in the
    // 16 bits of a port.
    const std::int64_t firstPort = settings.firstStreamPort ? *settings.firstStreamPort : kDefaultFirstStreamPort;
    // The last stream uses firstPort + streams - 1. From port 65530 six streams end at 65535 and
    // are accepted; seven would need 65536 and are refused before the configuration is opened.
    if (firstPort + settings.streams - 1 > 65535) {
        PrintError(std::to_string(settings.streams) + " streams from port " + std::to_string(firstPort) +
                   " go beyond port 65535");
        return kExitUsage;
    }
    const std::string tracePath = options.tracePath ? *options.tracePath : kNoTrace;
    const std::optional<HRESULT> result =
        WithHostLibrary(options, tracePath, [&] { return AddExtender(path, settings, &error); });
    if (!result) return kExitFailure;
    if (*result < 0) {
        PrintError(error + " (" + ResultText(*result) + ")" + TraceHint(tracePath));
        return kExitFailure;
    }
    char ports[64];
    // One stream is shown as a single port. Four streams from 1234 are shown by the branch below
    // as UDP ports 1234 to 1237, both ends included.
    std::snprintf(ports, sizeof ports, "UDP port %lld", static_cast<long long>(firstPort));
    if (settings.streams > 1) {
        std::snprintf(ports, sizeof ports, "UDP ports %lld to %lld", static_cast<long long>(firstPort),
                      static_cast<long long>(firstPort + settings.streams - 1));
    }
    PrintLine("added video extender \"" + settings.name + "\" at " + options.arguments[1] + " with " +
              std::to_string(settings.streams) + (settings.streams == 1 ? " stream (" : " streams (") + ports +
              ") to " + path);
    return kExitSuccess;
}

// One line of fixed columns, so that the formats of a camera stand under each other in the list.
std::string FormatText(const dshow::VideoFormat& format) {
    const char* subtype = dshow::SubtypeName(format.subtype);
    if (subtype == nullptr) subtype = "other";
    char text[96];
    // The interval is the time of one frame in units of 100 ns, so 1e7 divided by it gives frames
    // per second: 400000 gives 25.00 and 333333 gives 30.00. Zero or less means that the format
    // states no rate, and the division is avoided.
    if (format.interval > 0) {
        std::snprintf(text, sizeof text, "%-5s %5d x %-5d %6.2f fps", subtype,
                      format.width, format.height, 1e7 / static_cast<double>(format.interval));
    } else {
        std::snprintf(text, sizeof text, "%-5s %5d x %-5d no frame rate", subtype,
                      format.width, format.height);
    }
    std::string line = text;
    if (!format.video || !format.videoInfo) line += " (not a video-info format)";
    return line;
}

int RunCameras(const Options& options) {
    if (!options.arguments.empty()) {
        PrintError("cameras takes no arguments\n" + CommandHelp("cameras"));
        return kExitUsage;
    }
    std::string error;
    const std::shared_ptr<dshow::Backend> backend = dshow::CurrentBackend(&error);
    // The error text decides, not the pointer: a null backend without an error is taken below as a
    // machine with no cameras, which is a success.
    if (!error.empty()) {
        PrintError("cannot list the local cameras: " + error);
        return kExitFailure;
    }
    const auto devices = backend ? backend->Devices() : std::vector<std::shared_ptr<dshow::Device>>{};
    if (devices.empty()) {
        PrintLine("no local camera found");
        return kExitSuccess;
    }
    PrintLine(std::to_string(devices.size()) + (devices.size() == 1 ? " local camera:" : " local cameras:"));
    int number = 0;
    for (const auto& device : devices) {
        const auto name = device->FriendlyName();
        const auto identity = device->DevicePath();
        std::string line = std::to_string(++number) + ". \"" + (name ? platform::Utf16ToUtf8(*name) : "") + "\"";
        line += identity && !identity->empty() ? ", identity " + platform::Utf16ToUtf8(*identity) : ", no identity";
        if (device->HasCrossbar()) line += ", analog crossbar";
        PrintLine(line);
        const auto pins = device->Pins();
        // The output pins are counted first because the layout depends on it: with a single one
        // its formats stand directly under the camera, with several each pin gets a numbered
        // heading and a deeper indent. Input pins are left out of both the count and the list.
        std::size_t outputs = 0;
        for (const auto& pin : pins) outputs += pin.direction == dshow::PINDIR_OUTPUT ? 1 : 0;
        std::size_t output = 0;
        for (const auto& pin : pins) {
            if (pin.direction != dshow::PINDIR_OUTPUT) continue;
            const std::string indent = outputs > 1 ? "     " : "   ";
            if (outputs > 1) PrintLine("   output pin " + std::to_string(++output) + ":");
            // Without a stream configuration there is no list of formats to choose from, so the
            // pin is mentioned and passed over.
            if (!pin.streamConfig) {
                PrintLine(indent + "(its formats cannot be configured)");
                continue;
            }
            // Remembers whether the format in use appeared in the list. A device may be set to one
            // that its capabilities do not contain; it is then printed on a line of its own, so
            // the current format is shown either way.
            bool currentListed = false;
            for (const auto& capability : pin.capabilities) {
                const bool current = capability == pin.current;
                currentListed = currentListed || current;
                PrintLine(indent + FormatText(capability) + (current ? "  (current)" : ""));
            }
            if (!currentListed) PrintLine(indent + "current: " + FormatText(pin.current));
        }
    }
    return kExitSuccess;
}

// One line per camera system the detection added.
void PrintAddedSystems(const std::vector<SystemSummary>& before, const std::vector<SystemSummary>& after) {
    std::vector<std::string> lines;
    for (const SystemSummary& system : after) {
        // Systems are told apart by id and not by name, so a renamed one is not taken for new and
        // a second camera of the same name still counts. If the file could not be read before the
        // detection, the earlier list is empty and every system counts as added.
        const bool old = std::any_of(before.begin(), before.end(),
                                     [&](const SystemSummary& known) { return known.id == system.id; });
        if (old) continue;
        std::string line = "  \"" + system.name + "\" (system " + std::to_string(system.id) + "), ";
        line += system.identity.empty() ? "no identity" : "identity " + system.identity;
        // Each channel adds its settings to the line of its system, for example ": 1280 x 720 at
        // 25 fps (channel 7)". %g drops needless zeros, so 12.5 stays 12.5 and 25 has no decimals.
        for (const ChannelSummary& channel : system.channels) {
            char settings[64];
            std::snprintf(settings, sizeof settings, ": %d x %d at %g fps", channel.width, channel.height,
                          channel.sampleRate);
            line += settings;
            line += " (channel " + std::to_string(channel.packetId) + ")";
        }
        lines.push_back(line);
    }
    if (lines.empty()) {
        PrintLine("no camera added");
        return;
    }
    PrintLine("added " + std::to_string(lines.size()) + (lines.size() == 1 ? " camera:" : " cameras:"));
    for (const std::string& line : lines) PrintLine(line);
}

int RunHardwareCommand(const Options& options) {
    if (options.arguments.size() != 1) {
        PrintError(options.command + " needs exactly one CONFIG\n" + CommandHelp(options.command));
        return kExitUsage;
    }
    const std::string& path = options.arguments[0];
    const std::string tracePath = options.tracePath ? *options.tracePath : kNoTrace;
    DriverTrace trace;
    InterruptWatch interrupt;
    return WithDriver(options, tracePath, trace, [&](DriverSession& session) {
        const std::u16string file = platform::Utf8ToUtf16(path);
        const DriverEntryPoints& api = session.api();
        // The four commands differ in the entry point they call, and these share one signature, so
        // a table replaces four branches. The command text picks the row, and the entry point's
        // name serves for the messages.
        struct Step {
            const char* command;
            const char* entryPoint;
            decltype(api.InitHardware) call;
        };
        const Step steps[] = {{"detect", "DetectHardware", api.DetectHardware},
                              {"sync", "SyncHardware", api.SyncHardware},
                              {"reset", "ResetHardware", api.ResetHardware},
                              {"init", "InitHardware", api.InitHardware}};
        for (const Step& step : steps) {
            if (options.command != step.command) continue;
            // What the configuration held before, to tell what detection added.
            std::vector<SystemSummary> before;
            if (options.command == "detect") {
                // A file that cannot be loaded is no error at this point; the entry point itself
                // will judge the path.
                HostConfiguration configuration;
                if (configuration.Load(path, kDriverIdentityGuid) >= 0) before = ListSystems(configuration);
            }
            // Fetched here, on the host thread, because Buffer also clears the noted configuration
            // fault. Inside the lambda that would happen on the worker thread.
            char16_t* buffer = session.Buffer();
            const std::int32_t result =
                CallWatched(interrupt, step.entryPoint, [&] { return step.call(file.c_str(), buffer); });
            if (!session.Check(step.entryPoint, result)) return kExitFailure;
            PrintLine(std::string(step.entryPoint) + " succeeded");
            // InitHardware can succeed although single cameras were not reached, so after a
            // success the causes are looked up in the trace for the channels that the file now
            // lists.
            if (options.command == "init") {
                HostConfiguration configuration;
                if (configuration.Load(path, kDriverIdentityGuid) >= 0) {
                    PrintCauses(session.Trace(), ListChannels(configuration));
                }
            }
            if (options.command == "detect") {
                // The channels detection added stamp pictures with the capture
                // time, unless asked for the arrival.
                std::vector<std::uint32_t> oldIds;
                // The ids known before the detection mark what must stay as it is: the time stamp
                // setting goes to channels of systems that are not among them.
                for (const SystemSummary& system : before) oldIds.push_back(system.id);
                std::string error;
                // Writes to the file after the driver has finished with it and before it is read
                // again below, so the printed configuration already shows the new setting.
                if (FAILED(SetNewChannelTimeStamps(path, oldIds, options.arrivalStamps ? 0 : 1, &error))) {
                    PrintError("cannot set the time stamps of the new channels: " + error);
                    return kExitFailure;
                }
                HostConfiguration configuration;
                if (configuration.Load(path, kDriverIdentityGuid) >= 0) {
                    PrintAddedSystems(before, ListSystems(configuration));
                }
            }
            // Every one of the four commands ends by printing the file. If it cannot be read back
            // the exit code is a failure, even though the entry point succeeded.
            return ShowConfiguration(path) ? kExitSuccess : kExitFailure;
        }
        return kExitUsage;
    });
}

// The acquisition itself, between InitHardware and ExitDriver.
int Acquire(const Options& options, DriverSession& session, Recorder& recorder,
            InterruptWatch& interrupt, double* recordedSeconds) {
    const DriverEntryPoints& api = session.api();
    int status = kExitSuccess;
    // Attached before PrepareAcquisition, so a hand-off finds the recorder from the first moment
    // on, and detached after FinishAcquisition. HandOffsWithoutRecorder counts those that come
    // outside this span.
    AttachRecorder(&recorder);
    // Once prepared the acquisition is always finished, once started always
    // stopped, so that the driver can release what it holds.
    char16_t* buffer = session.Buffer();
    const std::int32_t prepared =
        CallWatched(interrupt, "PrepareAcquisition", [&] { return api.PrepareAcquisition(buffer); });
    if (!session.Check("PrepareAcquisition", prepared)) {
        // No return here: the path still leads through FinishAcquisition and the detaching of the
        // recorder at the end.
        status = kExitFailure;
    } else if (interrupt.Wait(0)) {
        PrintLine("interrupted before the acquisition started");
        status = kExitFailure;
    } else {
        // These ticks come from the host library's clock, taken before StartAcquisition and again
        // after StopAcquisition, so the pair encloses the whole acquisition. The loop measures
        // with the steady clock instead, which setting the system time does not move.
        std::int64_t startTicks = 0;
        (void)CQuorNode::GetTimeStamp(&startTicks);
        if (!session.Check("StartAcquisition", api.StartAcquisition(session.Buffer()))) {
            status = kExitFailure;
        }
        const auto start = Clock::now();
        // Counted from the return of StartAcquisition, so the time the driver takes to start does
        // not shorten the recording.
        const auto end = start + std::chrono::seconds(*options.seconds);
        if (status == kExitSuccess) {
            PrintLine("recording for " + std::to_string(*options.seconds) + " s into " +
                      *options.outDir + " (Ctrl-C stops)");
        }
        auto nextProgress = start + std::chrono::milliseconds(kProgressPeriodMs);
        while (status == kExitSuccess) {
            const auto now = Clock::now();
            if (now >= end) break;
            // Sleeps to whichever comes first, the next progress line or the end. A recording of 3
            // s wakes at about 1, 2 and 3 s. The wait is rounded up to whole milliseconds: with
            // 0.4 ms to go poll gets 1 and not 0, which would spin.
            const auto wakeAt = std::min(end, nextProgress);
            const auto waitMs =
                std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
            // An interrupt leaves the loop with the status still kExitSuccess: stopping early by
            // Ctrl-C is a normal end, and the summary is written as usual.
            if (interrupt.Wait(static_cast<int>(waitMs))) {
                PrintLine("interrupted: stopping the acquisition");
                break;
            }
            if (Clock::now() >= nextProgress) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                PrintLine(recorder.ProgressLine(elapsed));
                nextProgress += std::chrono::milliseconds(kProgressPeriodMs);
            }
        }
        // Reached after a failed StartAcquisition as well, because the loop above is skipped when
        // the status is already a failure.
        if (!session.Check("StopAcquisition", api.StopAcquisition(session.Buffer()))) {
            status = kExitFailure;
        }
        std::int64_t stopTicks = 0;
        (void)CQuorNode::GetTimeStamp(&stopTicks);
        recorder.SetAcquisitionTimes(startTicks, stopTicks);
        // Includes the time StopAcquisition took, during which pictures may still arrive. It is
        // handed to the caller for the channel summaries; when the acquisition was not reached,
        // the caller's 0.0 stays.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        *recordedSeconds = elapsed;
        char line[64];
        std::snprintf(line, sizeof line, "acquisition stopped after %.1f s", elapsed);
        PrintLine(line);
    }
    // Runs on each path, a failed preparation and an early interrupt included. A failure here
    // turns the status into a failure but cannot hide an earlier one.
    if (!session.Check("FinishAcquisition", api.FinishAcquisition(session.Buffer()))) {
        status = kExitFailure;
    }
    AttachRecorder(nullptr);
    return status;
}

int RunRecord(const Options& options) {
    if (options.arguments.size() != 1 || !options.seconds || !options.outDir) {
        PrintError("record needs CONFIG, --seconds N and --out DIR\n" + CommandHelp("record"));
        return kExitUsage;
    }
    const std::string& path = options.arguments[0];
    const std::string& outDir = *options.outDir;
    std::string error;
    // Done before anything else, because the trace file lies in this directory by default and Open
    // tests that file before it loads the driver.
    if (!PrepareOutputDirectory(outDir, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    const std::string tracePath =
        options.tracePath ? *options.tracePath : outDir + "/" + kTraceFileName;
    const std::size_t queueLimit = options.queueLimitBytes
                                       ? static_cast<std::size_t>(*options.queueLimitBytes)
                                       : kDefaultQueueLimitBytes;
    // The recorder, the live view and the trace are created outside the session, so they still
    // exist while ExitDriver runs and can be read once the driver is gone.
    Recorder recorder(outDir, queueLimit);
    InterruptWatch interrupt;
    // Becomes true when the files are open and the live view, if asked for, is running. From then
    // on a summary is written even if the acquisition fails; before that there is nothing to sum
    // up.
    bool recorded = false;
    double recordedSeconds = 0.0;

    // Much of what the driver counts per channel, its cameras' outages and
    // the causes of failures are only in its trace: the summary takes them
    // from there, whatever the trace destination.
    DriverTrace trace;
    LiveView live;
    int status = WithDriver(options, tracePath, trace, [&](DriverSession& session) {
        const std::u16string file = platform::Utf8ToUtf16(path);
        char16_t* buffer = session.Buffer();
        const std::int32_t initialised = CallWatched(
            interrupt, "InitHardware", [&] { return session.api().InitHardware(file.c_str(), buffer); });
        if (!session.Check("InitHardware", initialised)) return kExitFailure;
        // The channels and their data types as the driver saved them: the
        // data type tells how a hand-off is to be read.
        HostConfiguration configuration;
        if (configuration.Load(path, kDriverIdentityGuid) < 0) {
            PrintError("cannot read the configuration \"" + path + "\"");
            return kExitFailure;
        }
        const std::vector<ChannelInfo> channels = ListChannels(configuration);
        // Told before the recording starts, so the user learns at once which cameras will be
        // missing and why, instead of finding out from the summary.
        PrintCauses(trace, channels);
        std::string openError;
        if (!recorder.Open(channels, &openError)) {
            PrintError(openError);
            return kExitFailure;
        }
        // The address is used when the option is given. A live view that cannot start ends the
        // command before the acquisition, though the recorder's files are open by then.
        if (options.live && !live.Start(configuration, *options.live)) return kExitFailure;
        recorded = true;
        live.SetPhase(LivePhase::Acquiring);
        const int acquired = Acquire(options, session, recorder, interrupt, &recordedSeconds);
        live.SetPhase(LivePhase::Stopped);
        return acquired;
    });

    // WithDriver has returned, so ExitDriver has run if the session was opened. The live view and
    // the files are closed after that, and the facts are taken last, when the trace has received
    // its final lines.
    live.Stop();
    recorder.Close();
    recorder.TakeDriverFacts(trace);
    if (recorded) {
        PrintLine("summary (" + outDir + "):");
        for (const std::string& line : recorder.SummaryLines()) PrintLine(line);
        if (const std::uint64_t late = HandOffsWithoutRecorder()) {
            PrintLine("  " + std::to_string(late) +
                      " hand-offs outside the acquisition, not recorded");
        }
        std::string summaryError;
        // Comes before the report, which is given nothing but the directory and has to find there
        // what it shows.
        if (!recorder.WriteChannelSummaries(recordedSeconds, CQuorNode::GetTimeStampFrequency(), &summaryError)) {
            PrintError(summaryError);
            status = kExitFailure;
        }
        // Errors during the writing do not stop a recording; they are remembered by the recorder
        // and turn the exit code into a failure here.
        if (recorder.HadWriteErrors()) status = kExitFailure;
        if (options.report) {
            std::string reportError;
            if (WriteReport(outDir, &reportError)) {
                PrintLine("report: " + outDir + "/" + kReportFileName);
            } else {
                PrintError("cannot write the report: " + reportError);
                status = kExitFailure;
            }
        }
        // A recording that a script cannot tell from a good one is not a
        // success: every active channel must have written something.
        const std::vector<Recorder::EmptyChannel> empty = recorder.EmptyChannels();
        // Tested first, since without an active channel the list of empty ones has nothing to
        // explain. In both cases kExitIncomplete replaces just kExitSuccess, so a real failure
        // keeps its own code.
        if (recorder.ActiveChannelCount() == 0) {
            PrintLine("nothing recorded: the configuration has no active channel");
            if (status == kExitSuccess) status = kExitIncomplete;
        } else if (!empty.empty()) {
            std::string line = "channels that delivered nothing:";
            for (std::size_t i = 0; i < empty.size(); ++i) {
                // Entries are parted by semicolons, for example: 3 "Gate": reason (cause); 5
                // "Yard": reason. The cause is added in brackets when the trace named one.
                line += (i == 0 ? " " : "; ") + std::to_string(empty[i].packetId) + " \"" + empty[i].name +
                        "\": " + empty[i].reason;
                if (!empty[i].cause.empty()) line += " (" + empty[i].cause + ")";
            }
            PrintLine(line);
            if (status == kExitSuccess) status = kExitIncomplete;
        }
    }
    return status;
}

// ---------------------------------------------------------------------------
// live: an acquisition that only the live view sees, until Ctrl-C.

int RunLive(const Options& options) {
    if (options.arguments.size() != 1) {
        PrintError("live needs exactly one CONFIG\n" + CommandHelp("live"));
        return kExitUsage;
    }
    const std::string& path = options.arguments[0];
    const std::string tracePath = options.tracePath ? *options.tracePath : kNoTrace;
    InterruptWatch interrupt;
    // Declared outside the session so that it outlives the driver, whose callbacks were chosen in
    // Open to serve the live view.
    LiveView live;
    DriverTrace trace;
    const int status = WithDriver(options, tracePath, trace, [&](DriverSession& session) {
        const DriverEntryPoints& api = session.api();
        const std::u16string file = platform::Utf8ToUtf16(path);
        if (!session.Check("InitHardware", api.InitHardware(file.c_str(), session.Buffer()))) return kExitFailure;
        HostConfiguration configuration;
        if (configuration.Load(path, kDriverIdentityGuid) < 0) {
            PrintError("cannot read the configuration \"" + path + "\"");
            return kExitFailure;
        }
        // Without an address option a default LiveAddress is used: this command has no purpose
        // without its view, so a failed start ends it before PrepareAcquisition.
        if (!live.Start(configuration, options.live ? *options.live : LiveAddress{})) return kExitFailure;
        int result = kExitSuccess;
        if (!session.Check("PrepareAcquisition", api.PrepareAcquisition(session.Buffer()))) {
            result = kExitFailure;
        } else {
            if (!session.Check("StartAcquisition", api.StartAcquisition(session.Buffer()))) {
                result = kExitFailure;
            } else {
                live.SetPhase(LivePhase::Acquiring);
                PrintLine("acquiring without recording until Ctrl-C");
                // Each turn ends with an interrupt or with a poll cut short by a signal, in which
                // case the next turn finds the byte. A Ctrl-C pressed before the loop is seen on
                // the first turn, as its byte waits in the pipe.
                while (!interrupt.Wait(-1)) {  // -1: no time limit
                }
                PrintLine("interrupted: stopping the acquisition");
            }
            // As in Acquire, StopAcquisition also follows a failed start and FinishAcquisition a
            // failed preparation, and either failure ends up in the result.
            if (!session.Check("StopAcquisition", api.StopAcquisition(session.Buffer()))) result = kExitFailure;
        }
        if (!session.Check("FinishAcquisition", api.FinishAcquisition(session.Buffer()))) result = kExitFailure;
        live.SetPhase(LivePhase::Stopped);
        return result;
    });
    // Also reached when the session could not be opened or the view was not started, so Stop is
    // called whether or not there was a Start.
    live.Stop();
    return status;
}

int RunReport(const Options& options) {
    if (options.arguments.size() != 1) {
        PrintError("report needs exactly one RUN_DIR\n" + CommandHelp("report"));
        return kExitUsage;
    }
    std::string error;
    // Works from the files of an earlier recording; neither the driver nor the host library is
    // started. The same function serves the report option of record.
    if (!WriteReport(options.arguments[0], &error)) {
        PrintError("cannot write the report: " + error);
        return kExitFailure;
    }
    PrintLine("report: " + options.arguments[0] + "/" + kReportFileName);
    return kExitSuccess;
}

int RunExport(const Options& options) {
    if (options.arguments.size() != 1) {
        PrintError("export needs exactly one RUN_DIR\n" + CommandHelp("export"));
        return kExitUsage;
    }
    const std::string& runDir = options.arguments[0];
    const std::string outDir = options.outDir ? *options.outDir : runDir + "/export";
    std::vector<std::string> written;
    std::string error;
    const bool ok = ExportRun(runDir, outDir, &written, &error);
    // Printed before the outcome is looked at, so after a failure the user still sees which files
    // had been exported by then.
    for (const std::string& line : written) PrintLine("exported " + line);
    if (!ok) {
        PrintError("cannot export: " + error);
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace

int RunCommand(const Options& options) {
    // Help comes before any check of the command, so it works without one and needs neither
    // arguments nor a driver.
    if (options.help) {
        PrintLine(options.command.empty() ? GeneralHelp() : CommandHelp(options.command));
        return kExitSuccess;
    }
    if (options.command.empty()) {
        PrintError("no command given\n" + GeneralHelp());
        return kExitUsage;
    }
    if (options.command == "new") return RunNew(options);
    if (options.command == "add-ipcamera") return RunAddIpCamera(options);
    if (options.command == "add-extender") return RunAddExtender(options);
    if (options.command == "cameras") return RunCameras(options);
    if (options.command == "record") return RunRecord(options);
    if (options.command == "live") return RunLive(options);
    if (options.command == "report") return RunReport(options);
    if (options.command == "export") return RunExport(options);
    // What is left goes to the step table of RunHardwareCommand, which holds detect, sync, reset
    // and init. A new command that does not fit that table needs its own line above this one.
    return RunHardwareCommand(options);
}

}  // namespace vacq
