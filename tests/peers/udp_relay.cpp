#include "udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "child_process.h"

namespace peers {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        throw PeerError("UDP relay: " + ip + " is no loopback address");
    }
    return address;
}

int BoundUdp(const std::string& ip, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PeerError("UDP relay: no socket");
    const sockaddr_in address = Address(ip, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw PeerError("UDP relay: cannot bind " + ip);
    }
    return fd;
}

}  // namespace

UdpRelay::UdpRelay(std::uint16_t target, std::string fromAddress, unsigned seed)
    : target_(target), fromAddress_(std::move(fromAddress)), seed_(seed) {}

UdpRelay::~UdpRelay() { Stop(); }

void UdpRelay::Start() {
    Stop();
    in_ = BoundUdp("127.0.0.1", port_);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(in_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    out_ = BoundUdp(fromAddress_, 0);
    {
        std::lock_guard lock(mutex_);
        counts_ = {};
    }
    stop_.store(false);
    thread_ = std::thread([this] { Run(); });
}

void UdpRelay::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
}

void UdpRelay::SetFaults(const RelayFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

RelayCounts UdpRelay::Counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void UdpRelay::Run() {
    std::mt19937 random(seed_);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    const sockaddr_in target = Address("127.0.0.1", target_);
    struct Pending {
        Clock::time_point due;
        std::vector<char> bytes;
    };
    std::deque<Pending> queue;
    std::vector<char> held;  // a reordered datagram, sent after the next one
    std::vector<char> buffer(65536);
    auto send = [&](const std::vector<char>& bytes) {
        (void)sendto(out_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        std::lock_guard lock(mutex_);
        ++counts_.sent;
    };
    while (!stop_.load()) {
        pollfd p{in_, POLLIN, 0};
        (void)poll(&p, 1, 2);
        const auto now = Clock::now();
        while (!queue.empty() && queue.front().due <= now) {
            send(queue.front().bytes);
            queue.pop_front();
        }
        if ((p.revents & POLLIN) == 0) continue;
        const ssize_t n = recv(in_, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        std::vector<char> bytes(buffer.begin(), buffer.begin() + n);
        RelayFaults f;
        {
            std::lock_guard lock(mutex_);
            f = faults_;
            ++counts_.received;
        }
        std::lock_guard lock(mutex_);
        if (share(random) < f.loss) {
            ++counts_.lost;
            continue;
        }
        if (share(random) < f.damage && bytes.size() > 4) {
            for (int i = 0; i < f.damageBits; ++i) {
                const std::size_t at = 4 + random() % (bytes.size() - 4);
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
            }
            ++counts_.damaged;
        }
        if (share(random) < f.truncate && bytes.size() > 1) {
            bytes.resize(1 + random() % (bytes.size() - 1));
            ++counts_.truncated;
        }
        std::vector<std::vector<char>> out;
        if (share(random) < f.reorder && held.empty()) {
            held = std::move(bytes);
            ++counts_.reordered;
            continue;
        }
        out.push_back(bytes);
        if (share(random) < f.duplicate) {
            out.push_back(bytes);
            ++counts_.duplicated;
        }
        if (!held.empty()) {
            out.push_back(std::move(held));
            held.clear();
        }
        for (auto& o : out) queue.push_back({now + std::chrono::milliseconds(f.delayMs), std::move(o)});
    }
}

void SendDatagrams(std::uint16_t port, const std::string& fromAddress, const std::string& bytes, int count,
                   int intervalMs) {
    const int fd = BoundUdp(fromAddress, 0);
    const sockaddr_in target = Address("127.0.0.1", port);
    for (int i = 0; i < count; ++i) {
        (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    close(fd);
}

int SendDamagedFile(std::uint16_t port, const std::string& fromAddress, const std::string& path, int bits,
                    int intervalMs, int durationMs, unsigned seed) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    constexpr std::size_t kDatagram = 1316;
    if (data.size() < 2 * kDatagram) throw PeerError("damaged sender: " + path + " is too short");
    const int fd = BoundUdp(fromAddress, 0);
    const sockaddr_in target = Address("127.0.0.1", port);
    std::mt19937 random(seed);
    const auto end = Clock::now() + std::chrono::milliseconds(durationMs);
    std::size_t at = 0;
    int sent = 0;
    while (Clock::now() < end) {
        if (at + kDatagram > data.size()) at = 0;
        std::vector<char> bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + kDatagram));
        at += kDatagram;
        for (int i = 0; i < bits; ++i) {
            const std::size_t k = 4 + random() % (kDatagram - 4);
            bytes[k] = static_cast<char>(bytes[k] ^ (1 << (random() % 8)));
        }
        (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    close(fd);
    return sent;
}

}  // namespace peers
