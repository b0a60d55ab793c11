/*
 * Gives the socket tests an event recorder, loopback peers and a fixture with short waits.
 * Messages from the sockets under test end up in one list behind a mutex; a test either copies
 * that list or sleeps on the condition variable until a predicate over it holds. A failed bind is
 * reported as a test failure, while a refused connect is an ordinary result for the caller to
 * check. The fixture changes settings shared by all sockets, so they are set before the test body
 * and put back after it.
 */
#include "tests/net/net_test_support.h"

#include <algorithm>
#include <thread>

#include "net/socket.h"

namespace net_test {

void RecordingClient::OnMessage(CMessageServer* sender, std::int32_t code, std::int32_t error) {
    Record({sender, code, error, false, std::chrono::steady_clock::now()});
}

void RecordingClient::OnStatus(CMessageServer* sender, std::int32_t code) {
    Record({sender, code, 0, true, std::chrono::steady_clock::now()});
}

void RecordingClient::Record(const Raised& raised) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(raised);
    }
    // The lock has ended before the notify, so a woken waiter can take the mutex at once.
    cv_.notify_all();
}

std::vector<Raised> RecordingClient::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::int32_t> RecordingClient::Codes() {
    std::vector<std::int32_t> codes;
    for (const Raised& raised : Events()) codes.push_back(raised.code);
    return codes;
}

std::size_t RecordingClient::Count(std::int32_t code) {
    const auto events = Events();
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const Raised& r) { return r.code == code; }));
}

std::size_t RecordingClient::Count(std::int32_t code, std::int32_t error) {
    const auto events = Events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Raised& r) {
        return r.code == code && r.error == error;
    }));
}

bool RecordingClient::WaitFor(const std::function<bool(const std::vector<Raised>&)>& pred,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate runs first on what is already recorded, so an event raised before the call
    // counts too. It runs with mutex_ held and must not call Events, Codes or Count, which lock
    // the same mutex.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool RecordingClient::WaitForCode(std::int32_t code, std::size_t count,
                                  std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<Raised>& events) {
            // Counts from the first event on, not from the start of the wait: a count of 2 with
            // one match already recorded waits for one more.
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Raised& r) {
                       return r.code == code;
                   })) >= count;
        },
        timeout);
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The bound is checked only after done() has failed, so even a zero timeout gets one try.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::uint16_t PeerSocket::Port() const {
    sockaddr_in address{};
    int length = sizeof address;
    if (winsock::getsockname(get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

sockaddr_in Loopback(std::uint16_t port, std::uint32_t address) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    // Both values come in host order: 0x7F000001 goes out as the bytes 127, 0, 0, 1.
    socketAddress.sin_addr.s_addr = htonl(address);
    return socketAddress;
}

namespace {

PeerSocket BoundPeer(int type, int protocol, std::uint16_t port, std::uint32_t host = kLoopback) {
    PeerSocket peer(winsock::socket(AF_INET, type, protocol));
    const sockaddr_in address = Loopback(port, host);
    if (peer.get() == winsock::INVALID_SOCKET ||
        winsock::bind(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "test peer cannot bind " << ((host >> 24) & 0xFF) << '.' << ((host >> 16) & 0xFF)
                      << '.' << ((host >> 8) & 0xFF) << '.' << (host & 0xFF) << ':' << port
                      << ", Winsock error " << winsock::WSAGetLastError();
        // The failure is not fatal: the test runs on with a peer that holds no socket.
        return {};
    }
    return peer;
}

}  // namespace

PeerSocket UdpPeer(std::uint16_t port, std::uint32_t address) {
    return BoundPeer(SOCK_DGRAM, IPPROTO_UDP, port, address);
}

PeerSocket TcpPeer(std::uint16_t port, bool listening, int backlog) {
    PeerSocket peer = BoundPeer(SOCK_STREAM, IPPROTO_TCP, port);
    // Without listen the port stays taken but connects to it are refused, which tests use for a
    // failing connect.
    if (listening && peer.get() != winsock::INVALID_SOCKET &&
        winsock::listen(peer.get(), backlog) != 0) {
        ADD_FAILURE() << "test peer cannot listen, Winsock error " << winsock::WSAGetLastError();
    }
    return peer;
}

PeerSocket TcpConnect(std::uint16_t port) {
    PeerSocket peer(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Loopback(port);
    if (winsock::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return peer;
}

std::uint16_t FreePort(int type) {
    // Port 0 lets the system choose. The probe closes on return, so another socket can take the
    // port before the caller does.
    PeerSocket probe = BoundPeer(type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP, 0);
    return probe.Port();
}

std::string ReceiveText(winsock::SOCKET s, std::uint32_t timeoutMs, sockaddr_in* from) {
    winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                        sizeof timeoutMs);
    // Larger than the largest UDP payload, so no datagram is cut short.
    char buffer[65536];
    sockaddr_in sender{};
    int senderLength = sizeof sender;
    const int n = winsock::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender),
                                    &senderLength);
    // An empty datagram looks the same as a time-out or an error, and *from is left unwritten.
    if (n <= 0) return {};
    if (from != nullptr) *from = sender;
    return std::string(buffer, static_cast<std::size_t>(n));
}

void SendText(winsock::SOCKET s, const std::string& text, const sockaddr_in& to) {
    const int n = winsock::sendto(s, text.data(), static_cast<int>(text.size()), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_EQ(n, static_cast<int>(text.size())) << "Winsock error " << winsock::WSAGetLastError();
}

void FastSocketTest::SetUp() {
    savedRetry_ = net::RetryWaitMs.exchange(kRetryWaitMs);
    savedConnected_ = net::ConnectedWaitMs.exchange(kConnectedWaitMs);
    // These two are only saved, so that a test may change them and TearDown still puts them back.
    savedClose_ = net::CloseTimeoutMs.load();
    savedShutdown_ = net::ShutdownWaitMs.load();
    socketsBefore_ = winsock::OpenSocketCount();
}

void FastSocketTest::TearDown() {
    net::RetryWaitMs = savedRetry_;
    net::ConnectedWaitMs = savedConnected_;
    net::CloseTimeoutMs = savedClose_;
    net::ShutdownWaitMs = savedShutdown_;
    // The locals of the test body are gone by now, so the count must be back at its value from
    // SetUp.
    EXPECT_EQ(winsock::OpenSocketCount(), socketsBefore_) << "a socket was left open";
}

}  // namespace net_test
