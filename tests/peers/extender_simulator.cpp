#include "extender_simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_process.h"

namespace peers {
namespace {

// Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
constexpr std::size_t kDatagramBytes = 65536;

// A UDP socket bound to 127.0.0.1:*port; a port of 0 becomes the chosen one.
int BindLoopback(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PeerError(std::string("extender simulator: socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    socklen_t length = sizeof address;
    // getsockname reads back the port the kernel chose when 0 was asked for.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        close(fd);
        throw PeerError("extender simulator: bind 127.0.0.1:" + std::to_string(*port) + ": " +
                        std::strerror(error));
    }
    *port = ntohs(address.sin_port);
    return fd;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ExtenderSimulator::ExtenderSimulator(ExtenderSimulatorOptions options)
    : options_(std::move(options)), unanswered_(options_.unansweredStatusRequests) {}

ExtenderSimulator::~ExtenderSimulator() {
    StopStreams();
    Stop();
}

// The chosen ports are written back into options_, so a Start after a Stop binds the same numbers
// again. A failure part way closes what was opened before the exception leaves.
void ExtenderSimulator::Start() {
    if (Running()) return;
    descriptionFd_ = BindLoopback(&options_.descriptionPort);
    try {
        commandFd_ = BindLoopback(&options_.commandPort);
    } catch (...) {
        CloseFd(descriptionFd_);
        throw;
    }
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        CloseFd(descriptionFd_);
        CloseFd(commandFd_);
        throw PeerError(std::string("extender simulator: pipe: ") + std::strerror(errno));
    }
    receiver_ = std::thread([this] { Receive(); });
}

void ExtenderSimulator::Stop() {
    if (!Running()) return;
    const char wake = 1;
    (void)!write(wakeFds_[1], &wake, 1);
    // The thread must be gone before the descriptors close, as it still polls them and their
    // numbers could be reused.
    receiver_.join();
    CloseFd(descriptionFd_);
    CloseFd(commandFd_);
    CloseFd(wakeFds_[0]);
    CloseFd(wakeFds_[1]);
}

// Counting begins anew with each call. After a call with 2, the first two getStatus requests stay
// unanswered and the third gets the reply, since 3 > 2.
void ExtenderSimulator::SetUnansweredStatusRequests(int count) {
    std::lock_guard lock(mutex_);
    unanswered_ = count;
    statusRequests_ = 0;
}

std::string ExtenderSimulator::JobName(const std::string& document) {
    const auto begin = document.find("<Name>");
    if (begin == std::string::npos) return {};
    const auto end = document.find("</Name>", begin);
    if (end == std::string::npos) return {};
    // 6 is the length of "<Name>". In "<Name>getStatus</Name>" begin is 0 and end is 15, so 9
    // characters from position 6 give "getStatus".
    return document.substr(begin + 6, end - begin - 6);
}

void ExtenderSimulator::Answer(int fd, const std::string& text, const void* to, unsigned toLength) {
    (void)sendto(fd, text.data(), text.size(), 0, static_cast<const sockaddr*>(to), toLength);
}

void ExtenderSimulator::Receive() {
    std::vector<char> buffer(kDatagramBytes);
    for (;;) {
        pollfd fds[3] = {{wakeFds_[0], POLLIN, 0}, {descriptionFd_, POLLIN, 0}, {commandFd_, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Anything on the wake pipe ends the loop, even when datagrams are waiting on the sockets.
        if (fds[0].revents != 0) return;
        for (int i = 1; i < 3; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // MSG_DONTWAIT because poll may report a datagram that the kernel then discards; a
            // blocking read would keep the thread from seeing the wake pipe.
            const ssize_t n = recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) continue;
            DeviceDatagram datagram{i == 1 ? DevicePort::Description : DevicePort::Command,
                                    std::string(buffer.data(), static_cast<std::size_t>(n)), {},
                                    std::chrono::steady_clock::now()};
            if (datagram.port == DevicePort::Command) datagram.job = JobName(datagram.text);
            // Chosen under mutex_ but sent after it is released. An empty reply means that nothing
            // is sent.
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                if (datagram.job == "getStatus") {
                    ++statusRequests_;
                    if (unanswered_ != kNeverAnswer && statusRequests_ > unanswered_) reply = options_.statusReply;
                } else if (datagram.job == "startMeasurement") {
                    reply = options_.startReply;
                }
                // Recorded before the answer goes out, so a client that has its reply can rely on
                // the request being in Received(). The move comes last because the job name is
                // compared above.
                received_.push_back(std::move(datagram));
            }
            changed_.notify_all();
            if (!reply.empty()) Answer(fds[i].fd, reply, &from, fromLength);
        }
    }
}

std::vector<DeviceDatagram> ExtenderSimulator::Received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> ExtenderSimulator::Sequence() {
    std::vector<std::string> sequence;
    // Works on the copy returned by Received(), so mutex_ is not held while the names are
    // collected.
    for (const auto& d : Received()) sequence.push_back(d.port == DevicePort::Description ? "description" : d.job);
    return sequence;
}

std::size_t ExtenderSimulator::Count(const std::string& jobOrDescription) {
    std::size_t count = 0;
    for (const auto& name : Sequence()) count += name == jobOrDescription ? 1 : 0;
    return count;
}

void ExtenderSimulator::Clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

// `pred` runs with mutex_ held and sees the datagrams since the last Clear, including those that
// came before this call. It should use its argument and not call Received().
bool ExtenderSimulator::WaitFor(const std::function<bool(const std::vector<DeviceDatagram>&)>& pred,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool ExtenderSimulator::WaitForCount(const std::string& jobOrDescription, std::size_t count,
                                     std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<DeviceDatagram>& received) {
            // Counts on the passed list, because Count() would lock mutex_ again through
            // Received().
            std::size_t n = 0;
            for (const auto& d : received) {
                const std::string name = d.port == DevicePort::Description ? "description" : d.job;
                n += name == jobOrDescription ? 1 : 0;
            }
            return n >= count;
        },
        timeout);
}

void ExtenderSimulator::StartStream(std::uint16_t port, int rateHz) {
    CameraOptions options;
    options.kind = CameraKind::H264UdpTs;
    options.port = port;
    options.rateHz = rateHz;
    // Stored before it is started, so StopStreams also reaches a camera whose Start threw.
    // streams_ has no lock here, so starting and stopping streams must not overlap.
    streams_.push_back(std::make_unique<FfmpegCamera>(options));
    streams_.back()->Start();
}

void ExtenderSimulator::StopStreams() {
    for (auto& stream : streams_) stream->Stop();
    streams_.clear();
}

}  // namespace peers
