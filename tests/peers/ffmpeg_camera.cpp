/*
 * Runs the ffmpeg command as a camera that sends over UDP or serves one TCP client at a time.
 * Start builds the command line from the options, launches the child process and returns when its
 * output or listening socket is ready. For a TCP camera that serves again, a supervisor thread
 * then relaunches ffmpeg whenever it ends, until Stop. The child, the launch count and the
 * stopping flag are shared between the caller and that thread under launchMutex_, which is held
 * during a whole launch, so the getters that lock it wait meanwhile.
 */
#include "ffmpeg_camera.h"

#include <sstream>

#include "ports.h"

namespace peers {
namespace {

constexpr int kPortAttempts = 5;
constexpr std::chrono::milliseconds kListenPoll{20};
constexpr std::chrono::milliseconds kSupervisorPoll{20};
constexpr std::chrono::milliseconds kRelaunchPause{200};

bool IsUdp(CameraKind kind) {
    return kind != CameraKind::H264TcpListen;
}

// Stream formatting gives "2.5", where std::to_string would give "2.500000"; it keeps six
// significant digits.
std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

FfmpegCamera::FfmpegCamera(CameraOptions options) : options_(std::move(options)) {}

FfmpegCamera::~FfmpegCamera() {
    Stop();
}

// ffmpeg applies options to the file named after them, so the order counts: input options, -i,
// then duration, encoder and format, and the output URL last.
std::vector<std::string> FfmpegCamera::Arguments(const CameraOptions& o) {
    const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    const std::string gop = std::to_string(o.gopSize);
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info",
                                     "-re", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + size + ":rate=" + std::to_string(o.rateHz)};
    if (o.durationS > 0) args.insert(args.end(), {"-t", Number(o.durationS)});
    args.push_back("-an");
    const bool transportStream = o.kind != CameraKind::MjpegUdp;
    // Given encoder arguments replace the kind's own completely, the key frame spacing included;
    // for MjpegUdp they are ignored.
    if (transportStream && !o.encoderArgs.empty()) {
        args.insert(args.end(), o.encoderArgs.begin(), o.encoderArgs.end());
    } else {
        switch (o.kind) {
        // With -g and -keyint_min equal and scene cuts off, key frames come at a fixed distance:
        // gopSize 25 at 25 Hz gives one per second.
        case CameraKind::H264UdpTs:
        case CameraKind::H264TcpListen:
            // Sliced threads would split each key frame into several key packets.
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                     "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", gop,
                                     "-keyint_min", gop, "-sc_threshold", "0", "-threads", "1",
                                     "-x264-params", "sliced-threads=0"});
            break;
        case CameraKind::Mpeg4UdpTs:
            args.insert(args.end(), {"-c:v", "mpeg4", "-g", gop, "-bf", "0", "-q:v", "5", "-threads", "1"});
            break;
        case CameraKind::MjpegUdp:
            args.insert(args.end(), {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5"});
            break;
        }
    }
    const std::string port = std::to_string(o.port);
    switch (o.kind) {
    case CameraKind::H264UdpTs:
    case CameraKind::Mpeg4UdpTs:
        // 1316 bytes are seven MPEG-TS packets of 188, so no packet is split between datagrams and
        // each datagram fits an Ethernet frame.
        args.insert(args.end(), {"-f", "mpegts",
                                 "udp://127.0.0.1:" + port + "?pkt_size=1316&localaddr=127.0.0.1"});
        break;
    case CameraKind::MjpegUdp:
        // Raw JPEGs: inside MPEG-TS, FFmpeg's reader would see a data stream.
        args.insert(args.end(), {"-f", "mjpeg", "udp://127.0.0.1:" + port + "?pkt_size=1316&localaddr=127.0.0.1"});
        break;
    case CameraKind::H264TcpListen:
        args.insert(args.end(), {"-f", "mpegts", "tcp://127.0.0.1:" + port + "?listen=1"});
        break;
    }
    return args;
}

void FfmpegCamera::Start(std::chrono::milliseconds readyTimeout) {
    // Also joins an earlier supervisor; assigning to a std::thread that is still joinable would
    // terminate the program.
    Stop();
    if (IsUdp(options_.kind) && options_.port == 0)
        throw PeerError("FfmpegCamera: a UDP camera needs the reader's port (see FreeUdpPort)");
    std::lock_guard lock(launchMutex_);
    launches_ = 0;
    stopping_ = false;
    try {
        Launch(readyTimeout);
    } catch (...) {
        // Without this, Running() would report true for a TCP camera that serves again although
        // its launch failed.
        stopping_ = true;
        throw;
    }
    if (options_.kind == CameraKind::H264TcpListen && options_.serveAgain)
        supervisor_ = std::thread([this] { ServeAgain(); });
}

// Returns when ffmpeg is ready and throws PeerError when a TCP camera ends early or is late. Each
// attempt has the full readyTimeout, and launches_ counts repeated attempts too.
void FfmpegCamera::Launch(std::chrono::milliseconds readyTimeout) {
    // Decided before the loop, because the first attempt makes options_.port non-zero. On later
    // launches the port counts as given and is kept.
    const bool pickPort = !IsUdp(options_.kind) && options_.port == 0;
    for (int attempt = 1;; ++attempt) {
        if (pickPort) options_.port = FreeTcpPort();
        std::vector<std::string> argv = Arguments(options_);
        argv.insert(argv.begin(), "ffmpeg");
        child_ = std::make_unique<ChildProcess>();
        child_->Start(std::move(argv));
        ++launches_;
        if (IsUdp(options_.kind)) {
            // ffmpeg reports its output once the first picture is encoded and
            // the header is written: from then on it sends.
            child_->WaitForLine([](std::string_view line) { return line.starts_with("Output #0"); },
                                readyTimeout, "ffmpeg to open its UDP output");
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
        // A trial connection would not do as a test: ffmpeg serves a single client and would spend
        // itself on the probe.
        while (!TcpListeningBy(child_->Pid(), options_.port)) {
            if (!child_->Running()) {
                const std::string output = child_->Output();
                // Only a port picked here may be exchanged, at most four times after the first
                // try. A port given by the caller leads to the exception.
                if (pickPort && attempt < kPortAttempts && output.find("Address already in use") != std::string::npos)
                    break;  // someone took the port in between: another one
                throw PeerError("ffmpeg camera on tcp port " + std::to_string(options_.port) +
                                " ended before listening; last output:\n" + child_->OutputTail());
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                child_->Stop();
                throw PeerError("ffmpeg camera: not listening on 127.0.0.1:" + std::to_string(options_.port) +
                                " within " + std::to_string(readyTimeout.count()) + " ms; last output:\n" +
                                child_->OutputTail());
            }
            std::this_thread::sleep_for(kListenPoll);
        }
        // False after the break above, which sends the loop to its next attempt with another port.
        if (child_->Running()) return;
    }
}

void FfmpegCamera::ServeAgain() {
    std::unique_lock lock(launchMutex_);
    while (!stopping_) {
        // The wait releases launchMutex_, which gives the getters and Stop their turn. An early
        // wake-up does no harm, since both conditions are tested again.
        stopRequested_.wait_for(lock, kSupervisorPoll);
        if (stopping_ || child_->Running()) continue;
        // The client has gone and ffmpeg with it: listen for the next one.
        try {
            // Any end of ffmpeg leads here, a reached durationS as well as a departed client.
            Launch(kDefaultReadyTimeout);
        } catch (const PeerError&) {
            // The output stays in child_ for Output(); try again a little later.
            stopRequested_.wait_for(lock, kRelaunchPause);
        }
    }
}

bool FfmpegCamera::Stop(std::chrono::milliseconds grace) {
    {
        // Released before the join: the supervisor needs this mutex to see stopping_ and leave its
        // loop.
        std::lock_guard lock(launchMutex_);
        stopping_ = true;
    }
    stopRequested_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
    std::lock_guard lock(launchMutex_);
    // With the supervisor joined, nothing can relaunch ffmpeg after this. child_ is kept, so its
    // output can still be read; a camera that was never started gives true.
    return child_ ? child_->Stop(grace) : true;
}

void FfmpegCamera::Restart(std::chrono::milliseconds readyTimeout) {
    Stop();
    Start(readyTimeout);
}

bool FfmpegCamera::Running() {
    std::lock_guard lock(launchMutex_);
    if (!child_) return false;
    if (options_.kind == CameraKind::H264TcpListen && options_.serveAgain && !stopping_) return true;
    return child_->Running();
}

std::uint16_t FfmpegCamera::Port() const {
    std::lock_guard lock(launchMutex_);
    return options_.port;
}

std::string FfmpegCamera::Url() const {
    // Port() locks launchMutex_ itself, so Url() must not be called with that mutex held.
    const std::string port = std::to_string(Port());
    if (IsUdp(options_.kind)) return "udp://127.0.0.1:" + port + "?localaddr=127.0.0.1";
    return "tcp://127.0.0.1:" + port;
}

int FfmpegCamera::Launches() const {
    std::lock_guard lock(launchMutex_);
    return launches_;
}

pid_t FfmpegCamera::Pid() const {
    std::lock_guard lock(launchMutex_);
    return child_ ? child_->Pid() : -1;
}

std::string FfmpegCamera::Output() const {
    std::lock_guard lock(launchMutex_);
    return child_ ? child_->Output() : std::string();
}

}  // namespace peers
