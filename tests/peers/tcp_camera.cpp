#include "tcp_camera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "child_process.h"
#include "ports.h"

namespace peers {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

TcpCamera::TcpCamera(CameraOptions options, TcpBacklog backlog) : options_(options), backlog_(backlog) {
    options_.kind = CameraKind::H264UdpTs;
}

TcpCamera::~TcpCamera() { Stop(); }

void TcpCamera::Start() {
    Stop();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(port_);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
        const int error = errno;
        CloseFd(listener_);
        throw PeerError(std::string("tcp camera: listen on 127.0.0.1: ") + std::strerror(error));
    }
    port_ = BoundPort(listener_);

    input_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = Loopback(0);
    const int bufferBytes = 4 << 20;
    setsockopt(input_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    if (bind(input_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        const int error = errno;
        CloseFd(listener_);
        CloseFd(input_);
        throw PeerError(std::string("tcp camera: relay input: ") + std::strerror(error));
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) throw PeerError("tcp camera: pipe");
    relay_ = std::thread([this] { Relay(); });

    CameraOptions cameraOptions = options_;
    cameraOptions.port = BoundPort(input_);
    camera_ = std::make_unique<FfmpegCamera>(cameraOptions);
    camera_->Start();
}

void TcpCamera::Stop() {
    if (camera_) camera_->Stop();
    camera_.reset();
    if (relay_.joinable()) {
        (void)!write(wake_[1], "x", 1);
        relay_.join();
    }
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    CloseFd(listener_);
    CloseFd(input_);
}

void TcpCamera::Relay() {
    // Each client has its own queue: a client that reads late (a driver
    // still opening its other cameras) gets everything later, as TCP
    // promises, instead of holes in its stream.
    struct Client {
        int fd;
        std::string pending;
    };
    constexpr std::size_t kMaxPendingBytes = 64u << 20;
    // A camera's own send buffer is small (the kernel doubles what is asked).
    constexpr int kLiveSendBufferBytes = 8 * 1024;
    const bool live = backlog_ == TcpBacklog::kDropped;
    std::vector<Client> clients;
    std::vector<char> datagram(65536);
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {input_, POLLIN, 0}};
        for (const Client& client : clients) {
            fds.push_back({client.fd, static_cast<short>(client.pending.empty() ? 0 : POLLOUT), 0});
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if ((fds[1].revents & POLLIN) != 0) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (live) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kLiveSendBufferBytes, sizeof kLiveSendBufferBytes);
                clients.push_back({fd, {}});
                ++clients_;
            }
        }
        if ((fds[2].revents & POLLIN) != 0) {
            const ssize_t n = recv(input_, datagram.data(), datagram.size(), 0);
            for (Client& client : clients) {
                if (n <= 0) continue;
                if (live && !client.pending.empty()) {
                    // The rest of a datagram that went out in part is still
                    // waiting: the socket is full, this one is dropped whole.
                    ++dropped_;
                    continue;
                }
                if (client.pending.size() < kMaxPendingBytes) client.pending.append(datagram.data(), static_cast<std::size_t>(n));
            }
        }
        for (std::size_t i = 0; i < clients.size();) {
            Client& client = clients[i];
            bool gone = false;
            while (!client.pending.empty()) {
                const ssize_t sent = send(client.fd, client.pending.data(), client.pending.size(), MSG_NOSIGNAL);
                if (sent > 0) {
                    client.pending.erase(0, static_cast<std::size_t>(sent));
                } else {
                    gone = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                    break;
                }
            }
            if (gone) {
                close(client.fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (const Client& client : clients) close(client.fd);
}

}  // namespace peers
