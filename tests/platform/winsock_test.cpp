#include "platform/winsock/winsock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using winsock::INVALID_SOCKET;
using winsock::SOCKET;
using winsock::SOCKET_ERROR;

// Closes the socket at the end of the scope.
struct Owned {
    SOCKET s;
    explicit Owned(SOCKET socket) : s(socket) {}
    ~Owned() {
        if (s != INVALID_SOCKET) winsock::closesocket(s);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    return address;
}

const sockaddr* AsAddress(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

std::uint16_t PortOf(SOCKET s) {
    sockaddr_in address{};
    int length = sizeof address;
    EXPECT_EQ(winsock::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return ntohs(address.sin_port);
}

SOCKET BoundSocket(int type, std::uint16_t port = 0) {
    const SOCKET s = winsock::socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(winsock::bind(s, AsAddress(address), sizeof address), 0) << winsock::WSAGetLastError();
    return s;
}

// A pair of UDP sockets on loopback connected to each other.
struct UdpPair {
    Owned a{BoundSocket(SOCK_DGRAM)};
    Owned b{BoundSocket(SOCK_DGRAM)};
    UdpPair() {
        const sockaddr_in toB = Loopback(PortOf(b.s));
        const sockaddr_in toA = Loopback(PortOf(a.s));
        EXPECT_EQ(winsock::connect(a.s, AsAddress(toB), sizeof toB), 0);
        EXPECT_EQ(winsock::connect(b.s, AsAddress(toA), sizeof toA), 0);
    }
};

void SetReceiveTimeout(SOCKET s, std::uint32_t milliseconds) {
    ASSERT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO,
                                  reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds),
              0);
}

// --- start-up and clean-up ----------------------------------------------

class WinsockStartupTest : public ::testing::Test {
protected:
    void TearDown() override {
        winsock::SetStartupFailureForTesting(0);
        winsock::SetCleanupFailureForTesting(0);
        while (winsock::StartupCountForTesting() > 0) winsock::WSACleanup();
    }
};

TEST_F(WinsockStartupTest, CleanupUndoesOneStartupAndFailsWithoutOne) {
    winsock::WSADATA data;
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, winsock::MAKEWORD(2, 2));
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(winsock::WSACleanup(), 0);
    EXPECT_EQ(winsock::WSACleanup(), 0);
    EXPECT_EQ(winsock::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSANOTINITIALISED);
}

TEST_F(WinsockStartupTest, TestHooksMakeStartupAndCleanupFailWithTheGivenError) {
    winsock::WSADATA data;
    winsock::SetStartupFailureForTesting(winsock::WSASYSNOTREADY);
    EXPECT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), winsock::WSASYSNOTREADY);
    EXPECT_EQ(winsock::StartupCountForTesting(), 0);
    winsock::SetStartupFailureForTesting(0);
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), 0);

    winsock::SetCleanupFailureForTesting(winsock::WSAEINPROGRESS);
    EXPECT_EQ(winsock::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEINPROGRESS);
    EXPECT_EQ(winsock::StartupCountForTesting(), 1);
}

TEST_F(WinsockStartupTest, VersionsBelowOnePointOneAreRefused) {
    winsock::WSADATA data;
    EXPECT_EQ(winsock::WSAStartup(winsock::MAKEWORD(1, 0), &data), winsock::WSAVERNOTSUPPORTED);
    EXPECT_EQ(winsock::WSAStartup(winsock::MAKEWORD(3, 0), &data), 0);
    EXPECT_EQ(data.wVersion, winsock::MAKEWORD(2, 2));
}

TEST(WinsockTest, LastErrorIsPerThread) {
    winsock::WSASetLastError(10061);
    int other = -1;
    std::thread([&] {
        winsock::WSASetLastError(10054);
        other = winsock::WSAGetLastError();
    }).join();
    EXPECT_EQ(other, 10054);
    EXPECT_EQ(winsock::WSAGetLastError(), 10061);
}

// --- errors in Winsock numbers ------------------------------------------

TEST(WinsockTest, ClosedHandlesAreNotSocketsAndAreNeverReused) {
    const SOCKET first = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_EQ(winsock::closesocket(first), 0);
    const SOCKET second = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    Owned owned(second);
    EXPECT_NE(second, first);
    char byte = 0;
    EXPECT_EQ(winsock::send(first, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAENOTSOCK);
    EXPECT_EQ(winsock::closesocket(first), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAENOTSOCK);
}

TEST(WinsockTest, ConnectionErrorsUseWinsockNumbers) {
    Owned listener(BoundSocket(SOCK_STREAM));
    ASSERT_EQ(winsock::listen(listener.s, 4), 0);
    const std::uint16_t port = PortOf(listener.s);

    // The port another socket listens on.
    Owned taken(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(winsock::bind(taken.s, AsAddress(address), sizeof address), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEADDRINUSE);

    // Nobody listens: TCP connect is refused.
    Owned bound(BoundSocket(SOCK_STREAM));
    const sockaddr_in unused = Loopback(PortOf(bound.s));
    Owned client(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(winsock::connect(client.s, AsAddress(unused), sizeof unused), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNREFUSED);

    // A refused datagram is a reset on the next receive, as under Winsock.
    Owned udp(BoundSocket(SOCK_DGRAM));
    Owned gone(BoundSocket(SOCK_DGRAM));
    const sockaddr_in goneAddress = Loopback(PortOf(gone.s));
    winsock::closesocket(gone.s);
    gone.s = INVALID_SOCKET;
    ASSERT_EQ(winsock::connect(udp.s, AsAddress(goneAddress), sizeof goneAddress), 0);
    ASSERT_EQ(winsock::send(udp.s, "x", 1, 0), 1);
    SetReceiveTimeout(udp.s, 2000);
    char buffer[8];
    EXPECT_EQ(winsock::recv(udp.s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNRESET);
}

TEST(WinsockTest, ReceiveTimeOutIsTimedOut) {
    UdpPair pair;
    SetReceiveTimeout(pair.a.s, 50);
    char buffer[8];
    const auto started = Clock::now();
    EXPECT_EQ(winsock::recv(pair.a.s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAETIMEDOUT);
    EXPECT_GE(Clock::now() - started, 40ms);
}

TEST(WinsockTest, DatagramLongerThanTheBufferIsAMessageSizeError) {
    UdpPair pair;
    SetReceiveTimeout(pair.b.s, 2000);
    const std::string fits(16, 'f');
    const std::string tooLong(17, 't');
    char buffer[16];
    ASSERT_EQ(winsock::send(pair.a.s, tooLong.data(), static_cast<int>(tooLong.size()), 0), 17);
    EXPECT_EQ(winsock::recv(pair.b.s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEMSGSIZE);
    ASSERT_EQ(winsock::send(pair.a.s, fits.data(), static_cast<int>(fits.size()), 0), 16);
    EXPECT_EQ(winsock::recv(pair.b.s, buffer, sizeof buffer, 0), 16);
}

TEST(WinsockTest, SendingToAClosedTcpPeerFailsWithoutASignal) {
    Owned listener(BoundSocket(SOCK_STREAM));
    ASSERT_EQ(winsock::listen(listener.s, 4), 0);
    Owned client(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Loopback(PortOf(listener.s));
    ASSERT_EQ(winsock::connect(client.s, AsAddress(address), sizeof address), 0);
    ASSERT_EQ(winsock::closesocket(winsock::accept(listener.s, nullptr, nullptr)), 0);

    // The first sends may still be taken; the peer's reset ends them. A
    // SIGPIPE would end the test program here.
    int result = 0;
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
        result = winsock::send(client.s, "data", 4, 0);
        if (result != SOCKET_ERROR) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNRESET);
}

// --- closesocket wakes blocked calls --------------------------------------

TEST(WinsockTest, ClosesocketEndsABlockedReceiveWithInterrupted) {
    UdpPair pair;
    std::atomic<int> result{0};
    std::atomic<int> error{0};
    std::thread receiver([&] {
        char buffer[8];
        result = winsock::recv(pair.a.s, buffer, sizeof buffer, 0);
        error = winsock::WSAGetLastError();
    });
    // The receiver may not have blocked yet: either way the call must end.
    std::this_thread::sleep_for(20ms);
    const auto openBefore = winsock::OpenSocketCount();
    ASSERT_EQ(winsock::closesocket(pair.a.s), 0);
    pair.a.s = INVALID_SOCKET;
    receiver.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_TRUE(error == winsock::WSAEINTR || error == winsock::WSAENOTSOCK) << error;
    EXPECT_EQ(winsock::OpenSocketCount(), openBefore - 1);
}

TEST(WinsockTest, ClosesocketEndsABlockedAcceptWithInterrupted) {
    Owned listener(BoundSocket(SOCK_STREAM));
    ASSERT_EQ(winsock::listen(listener.s, 4), 0);
    std::atomic<SOCKET> accepted{0};
    std::atomic<int> error{0};
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        entered = true;
        accepted = winsock::accept(listener.s, nullptr, nullptr);
        error = winsock::WSAGetLastError();
    });
    while (!entered) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(winsock::closesocket(listener.s), 0);
    listener.s = INVALID_SOCKET;
    waiter.join();
    EXPECT_EQ(accepted, INVALID_SOCKET);
    EXPECT_TRUE(error == winsock::WSAEINTR || error == winsock::WSAENOTSOCK) << error;
}

TEST(WinsockTest, CancelBlockingCallsEndsAConnectStuckInRetries) {
    // A full accept queue drops connection requests: connect would block
    // for as long as the system retries.
    Owned listener(BoundSocket(SOCK_STREAM));
    ASSERT_EQ(winsock::listen(listener.s, 0), 0);
    const sockaddr_in address = Loopback(PortOf(listener.s));
    Owned queued(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_EQ(winsock::connect(queued.s, AsAddress(address), sizeof address), 0);

    Owned stuck(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    std::atomic<int> result{0};
    std::atomic<int> error{0};
    std::thread connector([&] {
        result = winsock::connect(stuck.s, AsAddress(address), sizeof address);
        error = winsock::WSAGetLastError();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result, 0) << "connect ended before it was cancelled";
    const auto started = Clock::now();
    ASSERT_EQ(winsock::CancelBlockingCalls(stuck.s), 0);
    connector.join();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(error, winsock::WSAEINTR);
}

}  // namespace
